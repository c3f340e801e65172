// The incoming side of the bus socket: bytes and the unix fds that arrive
// with them, framed into whole messages.
//
// One recvmsg takes as much as is available (up to a bound), so a burst of
// pipelined calls costs one read. A message larger than the usual read-ahead
// is read into room reserved for exactly its length, so it can be handed to
// the worker without a copy; one too long to be a message is read past, in
// pieces, once its header has come. Consumed bytes are wiped: calls carry
// secrets.
//
// The kernel passes a send's fds with the read that brings the first byte
// of that send, and never merges the fds of two sends into one read; the
// bus sends each message with its fds in one send. So the fds of one read
// belong to one message, which starts in or after that read: they go to that
// message whole, or are closed, and never to another message.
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

  /// What the front of the input holds, unconsumed.
  struct FrontView {
    enum class Kind {
      kIncomplete,  // not yet a whole message: read more
      kMessage,     // bytes is the whole message
      kTooLong,     // longer than a message may be: bytes is its header
      // A large message whose header has come, and no room has been made
      // for the rest yet: bytes is its header. To be taken (TakeRest) or
      // refused (SkipFront) before memory is found for it.
      kLargeHeader,
      // A message there was no memory to read whole: bytes is its header.
      // To be refused (SkipFront).
      kNoRoom,
    };
    Kind kind = Kind::kIncomplete;
    std::span<const std::uint8_t> bytes;
    /// The whole message's length, as its fixed header gives it.
    std::uint64_t length = 0;
  };
  /// Fails when the stream cannot be a D-Bus stream any more.
  Result<FrontView> Front();
  /// Drops the front message (of n bytes) once answered.
  void Consume(std::size_t n);
  /// Drops the front message, one Front found too long, one not taken or
  /// one there was no room for,
  /// and reads past the rest of it as it comes, without keeping it.
  void SkipFront();
  /// Reads the rest of the large message at the front into room of its
  /// own; Front then shows it when it has come whole.
  void TakeRest() { taken_rest_of_ = base_ + consumed_; }
  /// Takes the front message (of n bytes) out as a buffer of its own: no
  /// copy when it is all the buffer holds (large messages are read so).
  wire::Buffer TakeFront(std::size_t n);
  /// Takes the n fds of the front message, in arrival order, before it is
  /// consumed. nullopt when they did not all come (the kernel cut them, at
  /// our open-files limit, or the sender lied): the message is to be
  /// refused, and whatever came with it is closed.
  std::optional<std::vector<UnixFd>> TakeFds(std::size_t n);

  /// Wipes consumed bytes and moves the rest to the front. Call after a
  /// round of Front/Consume.
  void Compact();
  /// Gives back read-ahead memory when nothing is buffered.
  void ReleaseIfIdle();

  /// Messages skipped whole because there was no memory to hold them.
  std::size_t discarded() const { return discarded_; }

  std::size_t fds_held() const { return fds_held_; }
  std::size_t buffered_bytes() const { return buffer_.size() - consumed_; }

 private:
  // Makes room for the next read; returns how many bytes it may take.
  // Throws std::bad_alloc.
  std::size_t PrepareRead(std::size_t max_bytes);
  ReadStatus Discard(std::size_t max_bytes, int flags);
  // Closes the first count batches of fds.
  void DropFdBatches(std::size_t count);

  // The fds one read brought, and where in the stream that read began.
  struct FdBatch {
    std::uint64_t begin = 0;
    bool cut = false;  // MSG_CTRUNC: some did not come
    std::vector<UnixFd> fds;
  };

  int fd_;
  wire::Buffer buffer_;
  std::uint64_t base_ = 0;    // where buffer_[0] is in the stream
  std::size_t consumed_ = 0;  // bytes at the front already answered
  std::deque<FdBatch> fd_batches_;
  std::size_t fds_held_ = 0;
  bool last_read_full_ = false;
  // A message too long, or too large to find memory for, is read past, not
  // kept: the bytes of it still to come.
  std::uint64_t discard_ = 0;
  std::size_t discarded_ = 0;
  // The front message could not be given memory: Front shows it as kNoRoom.
  bool no_room_ = false;
  // Where the large message whose rest was taken starts in the stream.
  std::uint64_t taken_rest_of_ = UINT64_MAX;
};

}  // namespace bus::loop
