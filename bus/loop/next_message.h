// Taking the next message off the input, for serving and for start-up:
// framing, refusing what is too long to take, and passing over what cannot
// be a message.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "bus/bus_error.h"
#include "bus/dispatch/answer.h"
#include "bus/loop/input_stream.h"
#include "bus/progress.h"
#include "bus/wire/buffer.h"
#include "bus/wire/header.h"

namespace bus::loop {

/// A whole message at the front of the input, with its header; its bytes
/// and the header's texts view into the input.
struct Incoming {
  std::span<const std::uint8_t> bytes;
  wire::Header header;
};

/// Whether a method call of this header and length may be taken now, asked
/// of a large one as soon as its header has come: nothing when it may, else
/// the error to refuse it with.
using MayTake = std::function<std::optional<BusError>(const wire::Header&, std::uint64_t length)>;

/// The next whole message of the input; not yet until one has fully come.
/// Messages whose header is invalid are consumed and passed over: nothing in
/// them can be trusted, not even whom to answer. One too long to take is
/// read past, and so is a large call that may_take (when given) refuses:
/// their fds are closed, and a call that expects a reply gets
/// LimitsExceeded, appended to out. Fails when the stream cannot be a D-Bus
/// stream any more.
Progress<Incoming> NextMessage(InputStream& in, wire::Buffer& out, Serials& serials,
                               const MayTake& may_take = {});

}  // namespace bus::loop
