// The client side of the D-Bus authentication protocol (a SASL profile):
// the credentials byte, the mechanisms EXTERNAL and DBUS_COOKIE_SHA1 in the
// order the server offers them, NEGOTIATE_UNIX_FD on unix sockets, BEGIN.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "bus/result.h"

namespace bus::transport {

struct AuthOptions {
  uid_t uid = 0;
  /// The home directory whose ".dbus-keyrings" holds the cookies.
  std::string home;
  /// Ask for unix fd passing (only on a unix socket).
  bool negotiate_unix_fds = false;
  /// The whole exchange must finish within this.
  std::chrono::milliseconds timeout = std::chrono::seconds(25);
  /// When set, sees every line of the exchange without its "\r\n": those
  /// sent (sent == true) and those received. The credentials byte is not a
  /// line. For tests and diagnostics.
  std::function<void(bool sent, std::string_view line)> on_line;
};

/// The current user: getuid(), and the home whose keyring the bus uses:
/// $HOME when it is an absolute path, else the user database's.
AuthOptions CurrentUserAuth();

struct AuthResult {
  std::string guid;       // the server's, from its OK line
  bool unix_fds = false;  // the server agreed to pass fds
  std::string mechanism;  // the one that got OK: "EXTERNAL" or "DBUS_COOKIE_SHA1"
};

/// Runs the exchange on a connected blocking socket, up to and including
/// BEGIN; afterwards the socket carries messages. The first line asks which
/// mechanisms the server supports ("AUTH"); each one we know is then tried
/// in the server's order until one gives OK. Fails with a text saying why:
/// the mechanisms rejected, no cookie found, a malformed reply, a timeout.
/// NEGOTIATE_UNIX_FD is sent only when asked for and fd is a unix socket.
Result<AuthResult> Authenticate(int fd, const AuthOptions& options);

}  // namespace bus::transport
