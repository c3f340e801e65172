// The start of a message longer than a message may be, as a bus makes one
// by adding its SENDER field to a call just under the limit.
#pragma once

#include <cstdint>

#include "bus/wire/buffer.h"
#include "bus/wire/header.h"
#include "bus/wire/limits.h"

namespace testing_support {

/// The header h describes (little-endian), with a body length of
/// kMaxMessageBytes: the whole is longer than the limit. The body that
/// follows may be anything; only the header is ever looked at.
inline bus::wire::Buffer TooLongMessageHeader(const bus::wire::OutgoingHeader& h) {
  bus::wire::Buffer head;
  bus::wire::BeginMessage(head, h);
  const std::uint32_t body = bus::wire::kMaxMessageBytes;
  for (int i = 0; i < 4; ++i) head.data()[4 + i] = static_cast<std::uint8_t>(body >> (8 * i));
  return head;
}

}  // namespace testing_support
