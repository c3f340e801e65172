// A method call taken out of the input to be answered later: its bytes, its
// header as parsed when it was read (views into those bytes), and the unix
// fds that came with it. It moves from stage to stage whole (waiting behind
// its sender, held at start-up, a job on the worker); nothing parses it
// again.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "bus/loop/input_stream.h"
#include "bus/value.h"
#include "bus/wire/buffer.h"
#include "bus/wire/header.h"

namespace bus::loop {

struct ReceivedCall {
  wire::Buffer message;
  /// Views into message, whose bytes stay where they are when it moves.
  wire::Header header;
  std::vector<UnixFd> fds;

  /// Takes the call at the front of in out of it: bytes and h as Front
  /// and ParseHeader gave them. Throws std::bad_alloc, leaving the call in
  /// the input.
  static ReceivedCall TakeFront(InputStream& in, std::span<const std::uint8_t> bytes,
                                const wire::Header& h, std::vector<UnixFd> fds);

  std::span<const std::uint8_t> bytes() const { return message.bytes(); }
  std::size_t size() const { return message.size(); }
};

}  // namespace bus::loop
