/*
 * Opens the blocking stream socket that one address entry describes. Connect refuses nul bytes,
 * then picks the unix or the tcp path by transport. Both check the entry's keys before they create
 * a socket, and both leave the connect itself to ConnectOrErrno. A malformed entry comes back as
 * BadAddress, a failed lookup, connect or nonce transfer as NoServer. A new descriptor sits in a
 * UniqueFd until it moves into the returned Socket, so an early return closes it.
 */
#include "bus/transport/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "bus/transport/errors.h"
#include "bus/transport/system_error.h"

namespace bus::transport {
namespace {

using util::UniqueFd;

constexpr std::size_t kNonceSize = 16;

// The keys that only a listening server understands.
constexpr const char* kListenOnlyUnixKeys[] = {"tmpdir", "dir", "runtime"};

struct AddrinfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrinfoList = std::unique_ptr<addrinfo, AddrinfoDeleter>;

// Copies the value into a string of its own, so callers can hand c_str() to calls that need a
// terminating nul.
std::optional<std::string> FindValue(const AddressEntry& entry, std::string_view key) {
  auto value = entry.Find(key);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// Every value this layer passes on ends at a nul byte in the system's calls,
// so one inside a value would silently name something else.
std::optional<BusError> RejectNul(const AddressEntry& entry) {
  for (const auto& [key, value] : entry.keys) {
    if (value.find('\0') != std::string::npos) {
      return BadAddress("The value of '" + key + "' in a " + entry.transport +
                        " address holds a nul byte");
    }
  }
  return std::nullopt;
}

// 0 once connected, else the errno of the failure. A blocking connect that a
// signal interrupts goes on in the background, so its outcome is awaited
// rather than the call repeated (which would fail with EALREADY).
int ConnectOrErrno(int fd, const sockaddr* addr, socklen_t length) {
  if (::connect(fd, addr, length) == 0) return 0;
  if (errno != EINTR) return errno;
  // The socket turns writable once the pending connect has ended, whether it succeeded or failed.
  // The wait has no time limit, so poll can simply be restarted after a signal.
  pollfd wait{fd, POLLOUT, 0};
  while (::poll(&wait, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  int error = 0;
  socklen_t error_size = sizeof error;
  // Being writable does not mean being connected: SO_ERROR holds the outcome of the background
  // connect, 0 for success.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_size) != 0) return errno;
  return error;
}

Result<Socket> ConnectUnix(const AddressEntry& entry) {
  // Checked before 'path' and 'abstract', so an entry with only 'tmpdir' is told why it cannot be
  // used rather than that a key is missing.
  for (const char* key : kListenOnlyUnixKeys) {
    if (entry.Find(key)) {
      return BadAddress(std::string("The key '") + key +
                        "' of a unix address is only for listening, not for connecting");
    }
  }
  auto path = FindValue(entry, "path");
  auto abstract = FindValue(entry, "abstract");
  if (path && abstract) return BadAddress("A unix address cannot have both 'path' and 'abstract'");
  if (!path && !abstract) return BadAddress("A unix address needs the key 'path' or 'abstract'");

  // Zeroed as a whole: this supplies the nul after a path and the nul in front of an abstract
  // name, neither of which is written below.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t length;
  if (path) {
    // The path and its terminating nul must fit.
    if (path->size() >= sizeof addr.sun_path) {
      return BadAddress("Socket path too long (" + std::to_string(path->size()) +
                        " bytes, at most " + std::to_string(sizeof addr.sun_path - 1) +
                        "): " + *path);
    }
    std::memcpy(addr.sun_path, path->data(), path->size());
    // Counts the family, the path and its nul. On Linux the family takes 2 bytes, so "/tmp/bus"
    // gives 2 + 8 + 1 = 11.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path->size() + 1);
  } else {
    // An abstract name follows a leading nul and has no terminator of its own.
    if (abstract->size() + 1 > sizeof addr.sun_path) {
      return BadAddress("Abstract socket name too long (" + std::to_string(abstract->size()) +
                        " bytes, at most " + std::to_string(sizeof addr.sun_path - 1) + ")");
    }
    std::memcpy(addr.sun_path + 1, abstract->data(), abstract->size());
    // The length must be exact, because every byte it covers belongs to an abstract name. Passing
    // the size of the whole struct would add trailing nuls and so name a different socket.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract->size());
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return BusError::Failed("Failed to create a unix socket: " + ErrnoText(errno));
  if (int error = ConnectOrErrno(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length)) {
    return NoServer("Failed to connect to socket " + DescribeEndpoint(entry) + ": " +
                    ErrnoText(error));
  }
  return Socket{std::move(fd), true};
}

// Reads the first kNonceSize bytes, looping because one read may return fewer. Anything after them
// in the file is ignored; a shorter file is an error.
Result<std::string> ReadNonce(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return NoServer("Failed to open nonce file " + path + ": " + ErrnoText(errno));
  std::string nonce(kNonceSize, '\0');
  std::size_t got = 0;
  while (got < kNonceSize) {
    const ssize_t n = ::read(fd.get(), nonce.data() + got, kNonceSize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return NoServer("Failed to read nonce file " + path + ": " + ErrnoText(errno));
    // End of file; the check after the loop reports how many bytes there were.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < kNonceSize) {
    return NoServer("Nonce file " + path + " holds " + std::to_string(got) + " bytes, not " +
                    std::to_string(kNonceSize));
  }
  return nonce;
}

int SendAllOrErrno(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may accept only part of the bytes, so the loop goes on with what is left. MSG_NOSIGNAL
    // turns a connection closed by the peer into EPIPE instead of a SIGPIPE that could end the
    // process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Works in the order port, family, nonce file, lookup, connect, so a bad entry or an unreadable
// nonce file fails before any network traffic.
Result<Socket> ConnectTcp(const AddressEntry& entry, bool with_nonce) {
  // As in libdbus, a missing host means this machine.
  const std::string host = FindValue(entry, "host").value_or("localhost");
  auto port = FindValue(entry, "port");
  if (!port) return BadAddress("A " + entry.transport + " address needs the key 'port'");
  unsigned port_number = 0;
  // The parse must use up the whole text: "80x" stops at the 'x' and is refused, and so are "",
  // "0" and "70000". The number serves only this check; the lookup gets the text.
  auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), port_number);
  if (error != std::errc() || end != port->data() + port->size() || port_number == 0 ||
      port_number > 65535) {
    return BadAddress("The port '" + *port + "' is not a number from 1 to 65535");
  }

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The port is known to be a number, so no service name lookup is needed.
  hints.ai_flags = AI_NUMERICSERV;
  hints.ai_family = AF_UNSPEC;
  if (auto family = FindValue(entry, "family")) {
    if (*family == "ipv4") {
      hints.ai_family = AF_INET;
    } else if (*family == "ipv6") {
      hints.ai_family = AF_INET6;
    } else {
      return BadAddress("Unknown address family '" + *family + "' (ipv4 or ipv6)");
    }
  }

  std::string nonce;
  if (with_nonce) {
    auto path = FindValue(entry, "noncefile");
    if (!path) return BadAddress("A nonce-tcp address needs the key 'noncefile'");
    auto read = ReadNonce(*path);
    if (!read) return read.error();
    nonce = std::move(*read);
  }

  addrinfo* found = nullptr;
  if (int status = ::getaddrinfo(host.c_str(), port->c_str(), &hints, &found); status != 0) {
    // EAI_SYSTEM only says that the reason is in errno; the other codes have texts of their own.
    const std::string why = status == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(status);
    return NoServer("Failed to look up " + DescribeEndpoint(entry) + ": " + why);
  }
  AddrinfoList addresses(found);

  // Reported only if the loop has no address to try; otherwise each failed attempt replaces it,
  // and the text names the last failure.
  int last_error = EADDRNOTAVAIL;
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      last_error = errno;
      continue;
    }
    last_error = ConnectOrErrno(fd.get(), a->ai_addr, a->ai_addrlen);
    if (last_error != 0) continue;
    if (with_nonce) {
      // The nonce has to be the first thing on the connection. A failure here ends the whole
      // attempt; the remaining addresses are not tried.
      if (int send_error = SendAllOrErrno(fd.get(), nonce)) {
        return NoServer("Failed to send the nonce to " + DescribeEndpoint(entry) + ": " +
                        ErrnoText(send_error));
      }
    }
    return Socket{std::move(fd), false};
  }
  return NoServer("Failed to connect to socket " + DescribeEndpoint(entry) + ": " +
                  ErrnoText(last_error));
}

}  // namespace

std::string DescribeEndpoint(const AddressEntry& entry) {
  // An entry without the expected keys still gets a text: a unix one falls through to "unix:", and
  // a tcp one without a port ends in a bare colon.
  if (entry.transport == "unix") {
    if (auto path = entry.Find("path")) return std::string(*path);
    if (auto abstract = entry.Find("abstract")) return std::string("@").append(*abstract);
  } else if (entry.transport == "tcp" || entry.transport == "nonce-tcp") {
    std::string host(entry.Find("host").value_or("localhost"));
    // A colon in the host marks an IPv6 literal. The brackets keep its colons apart from the
    // port's: "::1" with port 80 becomes "[::1]:80".
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":" + std::string(entry.Find("port").value_or(""));
  }
  return entry.transport + ":";
}

Result<Socket> Connect(const AddressEntry& entry) {
  if (auto nul = RejectNul(entry)) return *nul;
  if (entry.transport == "unix") return ConnectUnix(entry);
  if (entry.transport == "tcp") return ConnectTcp(entry, false);
  if (entry.transport == "nonce-tcp") return ConnectTcp(entry, true);
  return BadAddress("Unsupported transport '" + entry.transport +
                    "' in D-Bus address (supported: unix, tcp, nonce-tcp)");
}

}  // namespace bus::transport
