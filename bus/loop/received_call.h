// A method call on its way through the loop.
//
// FrontMessage is a whole message at the front of the input, not yet
// consumed; it is consumed exactly once, when it goes: left behind
// (Consume, or its destructor) or taken out as a ReceivedCall (TakeOut).
// Being move-only, it cannot be consumed twice, and no path can forget it.
//
// A ReceivedCall is a method call taken out of the input to be answered
// later: its bytes, its header as parsed when it was read (views into those
// bytes), what it resolved to, and the unix fds that came with it. It moves
// from stage to stage whole (waiting behind its sender, held at start-up, a
// job on the worker); nothing parses or resolves it again.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "bus/dispatch/object_table.h"
#include "bus/loop/input_stream.h"
#include "bus/value.h"
#include "bus/wire/buffer.h"
#include "bus/wire/header.h"

namespace bus::loop {

struct ReceivedCall {
  wire::Buffer message;
  /// Views into message, whose bytes stay where they are when it moves.
  wire::Header header;
  Target target;
  std::vector<UnixFd> fds;

  std::span<const std::uint8_t> bytes() const { return message.bytes(); }
  std::size_t size() const { return message.size(); }
};

class FrontMessage {
 public:
  /// bytes and header as Front and ParseHeader gave them.
  FrontMessage(InputStream& in, std::span<const std::uint8_t> bytes, const wire::Header& header)
      : in_(&in), bytes_(bytes), header_(header) {}
  FrontMessage(FrontMessage&& other) noexcept
      : in_(std::exchange(other.in_, nullptr)), bytes_(other.bytes_), header_(other.header_) {}
  FrontMessage& operator=(FrontMessage&&) = delete;
  FrontMessage(const FrontMessage&) = delete;
  FrontMessage& operator=(const FrontMessage&) = delete;
  ~FrontMessage() { std::move(*this).Consume(); }

  /// Views into the input, valid until the message is consumed.
  const wire::Header& header() const { return header_; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

  /// Drops it from the input (answered, refused or passed over).
  void Consume() && noexcept {
    if (in_ != nullptr) std::exchange(in_, nullptr)->Consume(bytes_.size());
  }
  /// Takes it out of the input as a call of its own, with what it resolved
  /// to and its fds. Throws std::bad_alloc, leaving it in the input.
  ReceivedCall TakeOut(Target target, std::vector<UnixFd> fds) &&;

 private:
  InputStream* in_;
  std::span<const std::uint8_t> bytes_;
  wire::Header header_;
};

}  // namespace bus::loop
