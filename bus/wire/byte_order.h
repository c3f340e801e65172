// Loading and storing integers in a message's byte order, and alignment.
// Internal to bus/wire.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bus/wire/header.h"

namespace bus::wire {

/// The endianness of this machine, as a message's first byte states it.
inline constexpr Endian kNativeEndian =
    std::endian::native == std::endian::little ? Endian::kLittle : Endian::kBig;

/// The smallest multiple of alignment (a power of two) that is >= n.
constexpr std::size_t AlignUp(std::size_t n, std::size_t alignment) {
  return (n + alignment - 1) & ~(alignment - 1);
}

inline std::uint8_t ByteSwap(std::uint8_t v) { return v; }
inline std::uint16_t ByteSwap(std::uint16_t v) { return __builtin_bswap16(v); }
inline std::uint32_t ByteSwap(std::uint32_t v) { return __builtin_bswap32(v); }
inline std::uint64_t ByteSwap(std::uint64_t v) { return __builtin_bswap64(v); }

/// T is an unsigned integer type; signed values and doubles go through
/// std::bit_cast.
template <class T>
T Load(const std::uint8_t* p, Endian endian) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return endian == kNativeEndian ? v : ByteSwap(v);
}

template <class T>
void Store(std::uint8_t* p, T v, Endian endian) {
  if (endian != kNativeEndian) v = ByteSwap(v);
  std::memcpy(p, &v, sizeof v);
}

}  // namespace bus::wire
