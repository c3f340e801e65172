// The sizes the D-Bus protocol fixes for every message, as named
// constants: a reader refuses anything beyond them, a writer never builds it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bus::wire {

/// "Arrays have a maximum length defined to be 2 to the 26th power."
inline constexpr std::uint32_t kMaxArrayBytes = std::uint32_t{1} << 26;
/// "The maximum length of a message, including header, header alignment
/// padding, and body is 2 to the 27th power."
inline constexpr std::uint32_t kMaxMessageBytes = std::uint32_t{1} << 27;
/// "The maximum length of a signature is 255."
inline constexpr std::size_t kMaxSignatureBytes = 255;
/// "The maximum depth of container type nesting is 32 array type codes and
/// 32 open parentheses"; with variants, "a total message depth" of 64.
inline constexpr int kMaxArrayDepth = 32;
inline constexpr int kMaxStructDepth = 32;
inline constexpr int kMaxTotalDepth = 64;
/// Bus names, interfaces, members and error names: at most 255 bytes.
inline constexpr std::size_t kMaxNameBytes = 255;
/// Endianness, type, flags, version, body length, serial, and the length of
/// the header field array: what must be read before a message's size is known.
inline constexpr std::size_t kFixedHeaderBytes = 16;
inline constexpr std::uint8_t kProtocolVersion = 1;
/// The most fds one sendmsg can carry on Linux (SCM_MAX_FD).
inline constexpr std::size_t kMaxFdsPerMessage = 253;

}  // namespace bus::wire
