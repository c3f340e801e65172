// The authentication protocol's lines on a connected socket, every wait
// bounded by one deadline for the whole exchange.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "bus/result.h"

namespace bus::transport {

class LineChannel {
 public:
  /// The longest line accepted from the peer, "\r\n" included. The longest a
  /// D-Bus server sends is a DBUS_COOKIE_SHA1 challenge of a few hundred bytes.
  static constexpr std::size_t kMaxLineLength = 8192;

  LineChannel(int fd, std::chrono::milliseconds timeout);

  /// Sends bytes as they are.
  Result<Unit> SendRaw(std::string_view bytes);
  /// Sends line and "\r\n".
  Result<Unit> SendLine(std::string_view line);
  /// The peer's next line without its "\r\n". No byte after the line is
  /// taken from the socket, so whatever follows the last line stays there
  /// for the message stream.
  Result<std::string> ReceiveLine();

 private:
  // Waits until fd is ready for events, or fails once the deadline passes.
  Result<Unit> Wait(short events);

  int fd_;
  std::chrono::milliseconds timeout_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace bus::transport
