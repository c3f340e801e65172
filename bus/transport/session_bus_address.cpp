/*
 * Finds the address of the user's session bus by trying sources from cheapest to most costly: the
 * environment, a socket in the runtime directory, a saved session file, and finally a launcher
 * program. Environment access, the directory and the launcher come in through AddressSources,
 * while the file checks go straight to the filesystem. An address found past the first step is
 * written back to the environment, so a later call can stop there and spawned children inherit it.
 * Missing or unusable sources fall through silently; only the launcher step reports an error.
 */
#include "bus/transport/session_bus_address.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "bus/transport/system_error.h"
#include "util/spawn.h"
#include "util/unique_fd.h"

// <unistd.h> declares it only under _GNU_SOURCE.
extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX has us declare it

namespace bus {
namespace {

constexpr std::string_view kAddressVariable = "DBUS_SESSION_BUS_ADDRESS";
constexpr std::string_view kSessionFilePrefix = "DBUS_SESSION_BUS_ADDRESS=";
constexpr char kLauncherParseError[] = "dbus: couldn't determine address of session bus";

using transport::ErrnoText;

// stat() follows symlinks, and any failure, a denied directory as much as a missing file, counts
// as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Whole content of a regular file, or nullopt when it cannot be opened or read.
std::optional<std::string> ReadFile(const std::string& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A failed read discards what was gathered so far, so a caller never parses a truncated file.
    if (n < 0) return std::nullopt;
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
  }
}

bool IsOptionallyEscaped(unsigned char b) {
  // Matches libdbus, which parses the result: backslash and '*' pass unescaped.
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
         b == '_' || b == '/' || b == '.' || b == '\\' || b == '*';
}

}  // namespace

AddressSources ProcessAddressSources() {
  AddressSources sources;
  // An unset variable gives nullopt and an empty one an empty string. The value is copied because
  // a later setenv may invalidate getenv's pointer.
  sources.get_env = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  sources.set_env = [](const std::string& name, const std::string& value) {
    // Best effort: an invalid name only means later readers won't see it.
    (void)::setenv(name.c_str(), value.c_str(), 1);
  };
  sources.runtime_dir = "/run/user/" + std::to_string(::getuid());
  sources.run_launcher = [] { return RunProgramCombinedOutput("dbus-launch"); };
  return sources;
}

Result<std::string> DiscoverSessionBusAddress(const AddressSources& sources) {
  const std::string variable(kAddressVariable);
  // A bare "autolaunch:" names no bus to connect to, so it is treated like an unset or empty
  // variable and the search goes on.
  if (std::optional<std::string> env = sources.get_env(variable);
      env && !env->empty() && *env != "autolaunch:") {
    return *env;
  }

  const std::string socket_path = sources.runtime_dir + "/bus";
  if (Exists(socket_path)) {
    std::string address = "unix:path=" + EscapeAddressValue(socket_path);
    sources.set_env(variable, address);
    return address;
  }

  if (std::optional<std::string> content = ReadFile(sources.runtime_dir + "/dbus-session")) {
    if (std::optional<std::string> address = ParseSessionFile(*content)) {
      sources.set_env(variable, *address);
      return *std::move(address);
    }
  }

  Result<std::string> output = sources.run_launcher();
  if (!output) return output.error();
  Result<std::pair<std::string, std::string>> parsed = ParseLauncherOutput(*output);
  if (!parsed) return parsed.error();
  // The name is the one the launcher printed, not necessarily kAddressVariable.
  sources.set_env(parsed->first, parsed->second);
  return std::move(parsed->second);
}

// The prefix must be the very first bytes; a leading comment or blank line gives nullopt and
// discovery moves on to the launcher.
std::optional<std::string> ParseSessionFile(std::string_view content) {
  if (!content.starts_with(kSessionFilePrefix)) return std::nullopt;
  std::string_view rest = content.substr(kSessionFilePrefix.size());
  while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
  return std::string(rest);
}

// Splits the first line at its first '=', so later ones stay in the value: in
// "A=unix:path=/x\nB=2\n" equals is 1 and newline 14, giving "A" and the 12 characters
// "unix:path=/x". A first line lacking '=' or its newline is an error.
Result<std::pair<std::string, std::string>> ParseLauncherOutput(std::string_view output) {
  const size_t equals = output.find('=');
  const size_t newline = output.find('\n');
  if (equals == std::string_view::npos || newline == std::string_view::npos || newline < equals) {
    return BusError::Failed(kLauncherParseError);
  }
  return std::pair<std::string, std::string>(output.substr(0, equals),
                                             output.substr(equals + 1, newline - equals - 1));
}

std::string EscapeAddressValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(value.size());
  for (char c : value) {
    // Unsigned, because a negative char would make b >> 4 a negative index into kHex. A space
    // (0x20) becomes "%20", a comma (0x2c) "%2c".
    const auto b = static_cast<unsigned char>(c);
    if (IsOptionallyEscaped(b)) {
      escaped += c;
    } else {
      escaped += '%';
      escaped += kHex[b >> 4];
      escaped += kHex[b & 0xf];
    }
  }
  return escaped;
}

Result<std::string> RunProgramCombinedOutput(const std::string& program) {
  std::optional<util::Pipe> pipe = util::MakePipe();
  if (!pipe) return BusError::Failed("pipe: " + ErrnoText(errno));
  util::UniqueFd& read_end = pipe->read;
  util::UniqueFd& write_end = pipe->write;

  util::SpawnFileActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDERR_FILENO);
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  // The daemon may block or ignore signals for its own handling; the child
  // starts with the defaults (SpawnAttributes).
  util::SpawnAttributes attr;

  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns the error number itself instead of setting errno.
  if (int err = posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(), argv, environ);
      err != 0) {
    return BusError::Failed(program + ": " + ErrnoText(err));
  }
  // Our copy of the write end must go, or the read below never sees end of file.
  write_end.reset();

  std::string output;
  int read_error = 0;
  char buf[4096];
  // Drain the pipe before waiting: a child blocked on a full pipe would never exit. A read error
  // only ends the loop, so the child is still reaped below.
  for (;;) {
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_error = errno;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  // Closed before waitpid so that, after a read error, a child still writing fails instead of
  // blocking forever.
  read_end.reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return BusError::Failed(program + ": wait: " + ErrnoText(errno));
  }
  // The child's own failure is reported ahead of a read error.
  if (WIFSIGNALED(status)) {
    return BusError::Failed(program + ": killed by signal " + std::to_string(WTERMSIG(status)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return BusError::Failed(program + ": exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (read_error != 0) return BusError::Failed(program + ": read: " + ErrnoText(read_error));
  return output;
}

}  // namespace bus
