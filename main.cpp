// memsecretd: start-up. Connect to the session bus, build the state,
// register the objects, claim the name, announce, then serve until stopped.
#include <fcntl.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bus/dispatch/machine_id.h"
#include "bus/dispatch/object_table.h"
#include "bus/loop/connection.h"
#include "bus/transport/session_bus_address.h"
#include "pkg/api/names.h"
#include "pkg/service/objects.h"
#include "pkg/service/service.h"
#include "util/confine/confinement.h"
#include "util/open_files_limit.h"

namespace {

constexpr unsigned kDoNotQueue = 4;
constexpr unsigned kPrimaryOwner = 1;
constexpr char kStartupLine[] =
    "Listening on org.freedesktop.secrets / /org/freedesktop/secrets ...\n";

int Fail(const std::string& text, int status) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return status;
}

// Started with standard input, output or error closed, the process would
// hand those numbers to the first files it opens: the bus socket would
// become fd 1, and our start-up line would go into the D-Bus stream.
void KeepStandardDescriptorsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() takes the lowest free number, which is fd, as those below it
      // are open by now; should it return another, that one is closed again.
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) ::close(null);
    }
  }
}

constexpr char kUsageLine[] = "usage: memsecretd [--help | --version]\n";
constexpr char kHelp[] =
    "memsecretd: an in-memory, write-only stand-in for the Secret Service on the\n"
    "D-Bus session bus (org.freedesktop.secrets), for raw D-Bus callers and\n"
    "tests. It stores items and finds them by their attributes, but never hands\n"
    "a secret back: libsecret, secret-tool, secretstorage and python keyring\n"
    "cannot use it. Started without arguments, it serves until stopped.\n"
    "\n"
    "  --help     print this and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "See memsecretd(1).\n";

// The command line: none to serve; --help and --version print and end the
// process with status 0; anything else is refused with status 2, rather
// than taking the bus name for a caller that asked for something else.
// Returns the status to end with, or nothing to serve.
std::optional<int> HandleArguments(std::span<char* const> args) {
  if (args.size() <= 1) return std::nullopt;
  const std::string_view arg = args[1];
  if (args.size() == 2 && (arg == "--help" || arg == "-h")) {
    std::fputs(kUsageLine, stdout);
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (args.size() == 2 && arg == "--version") {
    std::fputs("memsecretd " MEMSECRETD_VERSION "\n", stdout);
    return 0;
  }
  // The first argument that does not fit: a second one after --help or
  // --version, else the first.
  const bool known = arg == "--help" || arg == "-h" || arg == "--version";
  std::fprintf(stderr, "memsecretd: unexpected argument '%s'\n", args[known ? 2 : 1]);
  std::fputs(kUsageLine, stderr);
  return 2;
}

}  // namespace

// Only allocating and starting threads can throw here; with either failed
// there is nothing to serve with, and the exception ends the daemon.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape): as intended, see above
  if (auto status = HandleArguments({argv, static_cast<std::size_t>(argc)})) return *status;
  KeepStandardDescriptorsOpen();
  // Secrets live in this process's memory: no core file may hold them, and
  // other processes of the same user may not read them through ptrace or
  // /proc/PID/mem.
  ::prctl(PR_SET_DUMPABLE, 0);
  // The bus socket is written with MSG_NOSIGNAL, but our own line on a
  // closed standard output would otherwise kill the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  // Every caller's fds count against one limit: use all the system allows
  // us. The event loop sizes its fd budget from the result.
  util::RaiseOpenFilesLimit();
  // Allocations from this size on get pages of their own, which go back to
  // the system when freed: a burst of large calls does not leave the heap
  // at its peak. (A fixed threshold also stops glibc from raising it
  // after each such free.)
  ::mallopt(M_MMAP_THRESHOLD, 256 << 10);

  auto address = bus::DiscoverSessionBusAddress(bus::ProcessAddressSources());
  if (!address) return Fail(address.error().message, 2);
  auto connection = bus::Connection::Open(*address);
  if (!connection) return Fail(connection.error().message, 2);
  bus::Connection& conn = **connection;

  std::unique_ptr<service::Service> state = service::NewService(api::kBasePath);
  bus::ObjectTable table(bus::LocalMachineId());
  service::RegisterObjects(table, *state);

  auto reply = conn.RequestName(api::kBusName, kDoNotQueue);
  if (!reply) {
    conn.Close();
    return Fail(reply.error().message, 2);
  }
  if (*reply != kPrimaryOwner) return Fail("name already taken", 1);

  service::WriteToStdout(kStartupLine);

  // Serving needs no file, no new socket and no program: give them up
  // before the serving threads start, so that they inherit it.
  confine::ConfineServing();
  conn.StartServing(table);
  conn.WaitUntilServingEnds();
  // The bus is gone: stay idle until stopped from outside.
  for (;;) ::pause();
}
