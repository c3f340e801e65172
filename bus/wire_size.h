// How large a body would be on the wire, for the limits a bus enforces: an
// array may hold at most 64 MiB, a message at most 128 MiB. libdbus builds
// larger ones without complaint, and the bus then disconnects the sender.
#pragma once

#include <cstddef>
#include <string>

#include "bus/value.h"

namespace bus {

inline constexpr std::size_t kMaxArrayBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxMessageBytes = std::size_t{128} << 20;
/// Room kept for the header of a reply: its fields are short names and paths.
inline constexpr std::size_t kHeaderAllowance = 64 << 10;

/// Empty when body fits both limits; else why not.
std::string CheckBodySize(const Value::List& body);

}  // namespace bus
