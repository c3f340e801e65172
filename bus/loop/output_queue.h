// The outgoing side of the bus socket: replies waiting to be written, and
// the unix fds that go with them.
//
// Replies built on the event loop go straight into one open batch, so a
// burst of them leaves in one write. A large reply (from the worker) is an
// entry of its own. Once a message has started it must finish, since the
// stream cannot interleave; between messages, a waiting batch of small
// replies goes before the next large one, so that cheap calls are not held
// behind a queue of multi-megabyte replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "bus/loop/charge.h"
#include "bus/value.h"
#include "bus/wire/buffer.h"

namespace bus::loop {

class OutputQueue {
 public:
  /// Writes to fd (non-blocking, not owned).
  explicit OutputQueue(int fd) : fd_(fd) {}

  /// Where small replies are appended. After appending one that carries
  /// fds, call AttachFds with the offset where that message starts and the
  /// caller it goes to.
  wire::Buffer& batch() { return open_.bytes; }
  void AttachFds(std::size_t message_start, std::vector<UnixFd> fds, std::string_view sender);
  /// Queues a whole message of its own, on behalf of sender (so that it can
  /// be dropped should the sender go before it starts).
  void PushLarge(wire::Buffer message, std::vector<UnixFd> fds, std::string sender);
  /// Drops what is queued for sender and has not started.
  void DropFor(const std::string& sender);

  enum class WriteStatus { kDone, kWouldBlock, kError };
  /// Writes as much as the socket takes.
  WriteStatus Write();

  bool empty() const { return queued_bytes() == 0; }
  std::size_t queued_bytes() const;
  std::size_t fds_held() const { return charges_.total().fds; }
  /// What is queued for each caller and in all: the fds not yet sent, and
  /// the large replies not yet started.
  const Ledger& charges() const { return charges_; }
  /// Gives back batch memory beyond what ordinary traffic needs.
  void ReleaseIfIdle();

 private:
  struct FdMark {
    std::size_t offset;
    std::vector<UnixFd> fds;
    Charge charge;  // until sent
  };
  struct Chunk {
    wire::Buffer bytes;
    std::deque<FdMark> marks;  // by offset
    std::size_t written = 0;
    std::string sender;  // for large entries
    Charge charge;       // a large entry's bytes, until it starts
  };

  // Picks the next chunk to write into current_; false when there is none.
  bool Next();
  // One sendmsg of the current chunk from its written offset; short_write
  // tells whether the socket took less than offered.
  WriteStatus WriteSome(bool& short_write);

  int fd_;
  // Declared before what holds its charges, so it outlives them.
  Ledger charges_;
  Chunk open_;
  Chunk current_;
  bool writing_ = false;  // current_ holds a chunk being written
  bool current_is_large_ = false;
  std::deque<Chunk> large_;
  bool last_was_small_ = false;
};

}  // namespace bus::loop
