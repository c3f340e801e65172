#include "bus/transport/sasl.h"

#include <pwd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "bus/transport/cookie_sha1.h"
#include "bus/transport/errors.h"
#include "bus/transport/line_channel.h"
#include "bus/transport/system_error.h"
#include "bus/transport/text.h"

// The client follows the state diagrams of the D-Bus authentication
// protocol, with one simplification: a reply the diagrams do not expect in
// the current state ends the exchange with an error instead of starting an
// ERROR round, so a confused server can never keep the client waiting.

namespace bus::transport {
namespace {

constexpr char kExternal[] = "EXTERNAL";
constexpr char kCookieSha1[] = "DBUS_COOKIE_SHA1";
constexpr std::size_t kClientChallengeBytes = 16;
// A server guid is a hex-encoded 16-byte UUID.
constexpr std::size_t kGuidHexDigits = 32;

struct ServerLine {
  std::string command;
  std::string argument;  // what follows the first space; empty when none
  std::string text;      // the whole line, for error messages
};

// "Each line begins with an all-caps ASCII command name containing only the
// character range [A-Z_], a space, then any arguments for the command";
// "All bytes must be in the ASCII character set."
Result<ServerLine> ParseServerLine(std::string line) {
  const auto malformed = [&] {
    return AuthFailed("Malformed line from the server: '" + Printable(line) + "'");
  };
  for (unsigned char c : line) {
    if (c < 0x20 || c >= 0x7f) return malformed();
  }
  const std::size_t space = line.find(' ');
  ServerLine parsed;
  parsed.command = line.substr(0, space);
  if (parsed.command.empty()) return malformed();
  for (char c : parsed.command) {
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return malformed();
  }
  if (space != std::string::npos) parsed.argument = line.substr(space + 1);
  parsed.text = std::move(line);
  return parsed;
}

// REJECTED's argument: mechanism names, one space between each two.
std::optional<std::vector<std::string>> ParseMechanisms(std::string_view list) {
  std::vector<std::string> names;
  if (list.empty()) return names;
  while (true) {
    const std::size_t space = list.find(' ');
    const std::string_view name = list.substr(0, space);
    if (name.empty()) return std::nullopt;
    for (char c : name) {
      if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
        return std::nullopt;
      }
    }
    names.emplace_back(name);
    if (space == std::string_view::npos) return names;
    list.remove_prefix(space + 1);
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

bool IsUnixSocket(int fd) {
  int domain = 0;
  socklen_t size = sizeof domain;
  return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_UNIX;
}

Result<std::string> RandomHex(std::size_t bytes) {
  std::string random(bytes, '\0');
  std::size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::getrandom(random.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AuthFailed("Cannot draw a random challenge: " + ErrnoText(errno));
    got += static_cast<std::size_t>(n);
  }
  return HexEncode(random);
}

// The server's guid when a mechanism got OK; nullopt when the server
// rejected it and the next one may be tried.
using GuidIfOk = std::optional<std::string>;

class Client {
 public:
  Client(int fd, const AuthOptions& options)
      : fd_(fd), options_(options), channel_(fd, options.timeout) {}

  Result<AuthResult> Run() {
    // The credentials byte and the request for the mechanism list.
    if (auto sent = channel_.SendRaw(std::string_view("\0", 1)); !sent) return sent.error();
    if (auto sent = Send("AUTH"); !sent) return sent.error();
    auto reply = Receive();
    if (!reply) return reply.error();
    std::vector<std::string> offered;
    if (reply->command == "REJECTED") {
      auto names = ParseMechanisms(reply->argument);
      if (!names) return Malformed(*reply);
      offered = std::move(*names);
      if (offered.empty()) return AuthFailed("The server offers no authentication mechanism");
    } else if (reply->command == "ERROR") {
      // A server that will not list its mechanisms gets ours in our order.
      offered = {kExternal, kCookieSha1};
    } else {
      return Unexpected(*reply, "AUTH");
    }

    AuthResult result;
    std::vector<std::string> tried;
    for (const std::string& name : offered) {
      if (name != kExternal && name != kCookieSha1) continue;
      if (std::find(tried.begin(), tried.end(), name) != tried.end()) continue;
      tried.push_back(name);
      auto outcome = name == kExternal ? External() : CookieSha1();
      if (!outcome) return outcome.error();
      if (*outcome) {
        result.guid = std::move(**outcome);
        result.mechanism = name;
        break;
      }
    }
    if (result.mechanism.empty()) {
      if (tried.empty()) {
        return AuthFailed("The server offers only mechanisms we do not support (" +
                          Join(offered, " ") + "; we support EXTERNAL and DBUS_COOKIE_SHA1)");
      }
      return AuthFailed("Authentication failed: " + Join(failures_, "; "));
    }

    if (options_.negotiate_unix_fds && IsUnixSocket(fd_)) {
      if (auto sent = Send("NEGOTIATE_UNIX_FD"); !sent) return sent.error();
      auto answer = Receive();
      if (!answer) return answer.error();
      if (answer->command == "AGREE_UNIX_FD" && answer->argument.empty()) {
        result.unix_fds = true;
      } else if (answer->command != "ERROR") {
        return Unexpected(*answer, "NEGOTIATE_UNIX_FD");
      }
    }
    if (auto sent = Send("BEGIN"); !sent) return sent.error();
    return result;
  }

 private:
  Result<Unit> Send(std::string_view line) {
    if (options_.on_line) options_.on_line(true, line);
    return channel_.SendLine(line);
  }

  Result<ServerLine> Receive() {
    auto line = channel_.ReceiveLine();
    if (!line) return line.error();
    if (options_.on_line) options_.on_line(false, *line);
    return ParseServerLine(std::move(*line));
  }

  static BusError Malformed(const ServerLine& line) {
    return AuthFailed("Malformed line from the server: '" + Printable(line.text) + "'");
  }

  static BusError Unexpected(const ServerLine& line, std::string_view after) {
    return AuthFailed("Unexpected reply '" + Printable(line.text) + "' from the server to " +
                      std::string(after));
  }

  static Result<GuidIfOk> GuidOf(const ServerLine& ok) {
    const std::string& guid = ok.argument;
    bool hex = guid.size() == kGuidHexDigits;
    for (char c : guid) hex = hex && HexDigitValue(c) >= 0;
    if (!hex) {
      return AuthFailed("Malformed line from the server: '" + Printable(ok.text) +
                        "' (the guid must be 32 hex digits)");
    }
    return GuidIfOk(guid);
  }

  // "AUTH <mechanism> <hex of the decimal uid>": the identity both mechanisms
  // start with.
  Result<Unit> SendAuth(std::string_view mechanism) {
    return Send("AUTH " + std::string(mechanism) + " " +
                HexEncode(std::to_string(static_cast<unsigned long>(options_.uid))));
  }

  // WaitingForReject: after CANCEL or ERROR only REJECTED may come.
  Result<GuidIfOk> AwaitReject(std::string_view after) {
    auto reply = Receive();
    if (!reply) return reply.error();
    if (reply->command != "REJECTED") return Unexpected(*reply, after);
    return GuidIfOk();
  }

  // The server's reply once the mechanism has said all it has to say
  // (WaitingForOK): OK, REJECTED, or DATA or ERROR, which we cancel.
  Result<GuidIfOk> Settle(const ServerLine& reply, std::string_view mechanism,
                          std::string_view after) {
    if (reply.command == "OK") return GuidOf(reply);
    if (reply.command == "REJECTED") {
      failures_.push_back(std::string(mechanism) + " was rejected");
      return GuidIfOk();
    }
    if (reply.command == "DATA" || reply.command == "ERROR") {
      failures_.push_back(std::string(mechanism) + ": the server answered '" +
                          Printable(reply.text) + "'");
      if (auto sent = Send("CANCEL"); !sent) return sent.error();
      return AwaitReject("CANCEL");
    }
    return Unexpected(reply, after);
  }

  Result<GuidIfOk> AwaitOk(std::string_view mechanism, std::string_view after) {
    auto reply = Receive();
    if (!reply) return reply.error();
    return Settle(*reply, mechanism, after);
  }

  Result<GuidIfOk> External() {
    if (auto sent = SendAuth(kExternal); !sent) return sent.error();
    return AwaitOk(kExternal, "AUTH EXTERNAL");
  }

  Result<GuidIfOk> CookieSha1() {
    if (auto sent = SendAuth(kCookieSha1); !sent) return sent.error();
    auto reply = Receive();  // WaitingForData: anything but DATA settles it
    if (!reply) return reply.error();
    if (reply->command != "DATA") return Settle(*reply, kCookieSha1, "AUTH DBUS_COOKIE_SHA1");

    auto challenge = HexDecode(reply->argument);
    if (!challenge) return Malformed(*reply);
    auto response = ResponseTo(*challenge);
    if (!response) {
      // The mechanism cannot go on: "MECH(CHALL) returns ERROR → send ERROR",
      // which the server answers with REJECTED.
      failures_.push_back(std::string(kCookieSha1) + ": " + response.error().message);
      if (auto sent = Send("ERROR"); !sent) return sent.error();
      return AwaitReject("ERROR");
    }
    if (auto sent = Send("DATA " + *response); !sent) return sent.error();
    return AwaitOk(kCookieSha1, "DATA");
  }

  Result<std::string> ResponseTo(std::string_view challenge) {
    if (options_.home.empty()) return AuthFailed("No home directory to find the keyring in");
    auto client_challenge = RandomHex(kClientChallengeBytes);
    if (!client_challenge) return client_challenge.error();
    return CookieResponse(options_.home + "/.dbus-keyrings", challenge, *client_challenge);
  }

  int fd_;
  const AuthOptions& options_;
  LineChannel channel_;
  std::vector<std::string> failures_;  // why each mechanism tried did not get OK
};

}  // namespace

AuthOptions CurrentUserAuth() {
  AuthOptions options;
  options.uid = ::getuid();
  // "~/.dbus-keyrings": the home the bus itself uses for the same user,
  // which is $HOME (libdbus reads it, on both sides), else the user
  // database's.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    options.home = home;
    return options;
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry;
  passwd* found = nullptr;
  while (::getpwuid_r(options.uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found != nullptr && found->pw_dir != nullptr) options.home = found->pw_dir;
  return options;
}

Result<AuthResult> Authenticate(int fd, const AuthOptions& options) {
  return Client(fd, options).Run();
}

}  // namespace bus::transport
