// The incoming side of the bus socket: bytes and the unix fds that arrive
// with them, framed into whole messages.
//
// One recvmsg takes as much as is available (up to a bound), so a burst of
// pipelined calls costs one read. A message larger than the usual read-ahead
// is read into room reserved for exactly its length, so it can be handed to
// the worker without a copy. Consumed bytes are wiped: calls carry secrets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "bus/result.h"
#include "bus/value.h"
#include "bus/wire/buffer.h"

namespace bus::loop {

class InputStream {
 public:
  /// Reads from fd (not owned), without blocking.
  explicit InputStream(int fd) : fd_(fd) {}

  enum class ReadStatus { kData, kWouldBlock, kClosed, kError };
  /// One recvmsg of at most max_bytes.
  ReadStatus ReadOnce(std::size_t max_bytes);
  /// Whether the last ReadOnce filled everything it asked for (more is
  /// likely waiting).
  bool last_read_was_full() const { return last_read_full_; }

  /// The whole message at the front, unconsumed; nullopt while it is
  /// incomplete. Fails when the stream cannot be a D-Bus stream any more.
  Result<std::optional<std::span<const std::uint8_t>>> Front();
  /// Drops the front message (of n bytes) once answered.
  void Consume(std::size_t n);
  /// Takes the front message (of n bytes) out as a buffer of its own: no
  /// copy when it is all the buffer holds (large messages are read so).
  wire::Buffer TakeFront(std::size_t n);
  /// Takes n fds, in arrival order; fewer than n held: nullopt (they were
  /// lost: the kernel truncated them, or the sender lied).
  std::optional<std::vector<UnixFd>> TakeFds(std::size_t n);

  /// Wipes consumed bytes and moves the rest to the front. Call after a
  /// round of Front/Consume.
  void Compact();
  /// Gives back read-ahead memory when nothing is buffered.
  void ReleaseIfIdle();

  /// How many messages Consume and TakeFront have taken so far.
  std::size_t taken() const { return taken_; }
  /// Messages skipped whole because there was no memory to hold them.
  std::size_t discarded() const { return discarded_; }

  std::size_t fds_held() const { return fds_.size(); }
  std::size_t buffered_bytes() const { return buffer_.size() - consumed_; }

 private:
  // Makes room for the next read; returns how many bytes it may take.
  // Throws std::bad_alloc.
  std::size_t PrepareRead(std::size_t max_bytes);
  ReadStatus Discard(std::size_t max_bytes, int flags);

  int fd_;
  wire::Buffer buffer_;
  std::size_t consumed_ = 0;  // bytes at the front already answered
  std::deque<UnixFd> fds_;
  bool last_read_full_ = false;
  std::size_t taken_ = 0;
  // A message too large to find memory for is read past, not kept.
  std::size_t discard_ = 0;
  std::size_t discarded_ = 0;
};

}  // namespace bus::loop
