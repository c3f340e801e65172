#include "bus/transport/line_channel.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "bus/transport/errors.h"
#include "bus/transport/system_error.h"

namespace bus::transport {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

LineChannel::LineChannel(int fd, milliseconds timeout)
    : fd_(fd), timeout_(timeout), deadline_(steady_clock::now() + timeout) {}

Result<Unit> LineChannel::Wait(short events) {
  while (true) {
    const auto left = std::chrono::ceil<milliseconds>(deadline_ - steady_clock::now());
    if (left.count() <= 0) {
      return AuthFailed("Authentication timed out after " + std::to_string(timeout_.count()) +
                        " ms");
    }
    pollfd p{fd_, events, 0};
    const int ready =
        ::poll(&p, 1, static_cast<int>(std::min<milliseconds::rep>(left.count(), 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return AuthFailed("Failed to wait for the server: " + ErrnoText(errno));
    // POLLHUP and POLLERR count as ready too: the read or write that follows
    // reports what happened.
    if (ready > 0) return Unit{};
  }
}

Result<Unit> LineChannel::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    if (auto ready = Wait(POLLOUT); !ready) return ready.error();
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return AuthFailed("Failed to send to the server: " + ErrnoText(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Unit{};
}

Result<Unit> LineChannel::SendLine(std::string_view line) {
  std::string text(line);
  text += "\r\n";
  return SendRaw(text);
}

Result<std::string> LineChannel::ReceiveLine() {
  // What is in the socket is looked at first (MSG_PEEK) and only the bytes
  // up to and including "\r\n" are taken; bytes without a line end so far
  // are taken as they come, so a peek never finds the same bytes twice.
  std::string line;
  char chunk[4096];
  while (true) {
    if (auto ready = Wait(POLLIN); !ready) return ready.error();
    const ssize_t peeked = ::recv(fd_, chunk, sizeof chunk, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (peeked < 0) return AuthFailed("Failed to read from the server: " + ErrnoText(errno));
    if (peeked == 0) return AuthFailed("The server closed the connection during authentication");
    const std::string_view seen(chunk, static_cast<std::size_t>(peeked));

    std::size_t take = seen.size();
    bool complete = false;
    if (!line.empty() && line.back() == '\r' && seen.front() == '\n') {
      take = 1;
      complete = true;
    } else if (const std::size_t end = seen.find("\r\n"); end != std::string_view::npos) {
      take = end + 2;
      complete = true;
    }
    if (line.size() + take > kMaxLineLength) {
      return AuthFailed("The server sent a line longer than " + std::to_string(kMaxLineLength) +
                        " bytes");
    }
    // The bytes are already in the socket, so this takes exactly take of them.
    const ssize_t got = ::recv(fd_, chunk, take, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got < 0) return AuthFailed("Failed to read from the server: " + ErrnoText(errno));
    line.append(chunk, static_cast<std::size_t>(got));
    if (complete && static_cast<std::size_t>(got) == take) {
      line.resize(line.size() - 2);
      return line;
    }
  }
}

}  // namespace bus::transport
