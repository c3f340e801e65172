// The start of a message longer than a message may be, as a bus makes one
// by adding its SENDER field to a call just under the limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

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

/// The lengths of the two byte arrays of a Peer.Ping to the bus's name on
/// "/" (signature "ayay", serial 1) that make the whole call 8 bytes short
/// of the limit as the caller sends it: the bus's SENDER field then takes it
/// past the limit. The first array is as long as an array may be.
inline std::pair<std::size_t, std::size_t> NearLimitPingArrays(const char* bus_name,
                                                               const char* peer_interface) {
  bus::wire::Buffer header;
  bus::wire::OutgoingHeader h;
  h.serial = 1;
  h.destination = bus_name;
  h.path = "/";
  h.interface = peer_interface;
  h.member = "Ping";
  h.signature = "ayay";
  bus::wire::BeginMessage(header, h);
  const std::size_t first = bus::wire::kMaxArrayBytes;
  // Each array's length word, and the limit less 8.
  return {first, bus::wire::kMaxMessageBytes - 8 - header.size() - 4 - first - 4};
}

}  // namespace testing_support
