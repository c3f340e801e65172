// Validating a whole message: its header and its body against the body's
// signature, with every marshalling rule of the D-Bus protocol.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "bus/result.h"
#include "bus/wire/header.h"

namespace bus::wire {

/// Validates a body: values of `signature` (a valid signature) in
/// `endian`, laid out from `body_offset` within `message` (alignment counts
/// from the message's first byte), filling the body exactly. Checks
/// alignment and zero padding, array and string lengths, the 64 MiB array
/// limit, UTF-8 with no NUL in strings, object paths, signatures, booleans
/// (0 or 1), the nesting limits including variants, and unix fd indexes
/// below `fd_count`. The error names the rule and the offset.
Result<Unit> ValidateBody(std::span<const std::uint8_t> message, std::size_t body_offset,
                          std::size_t body_length, std::string_view signature, Endian endian,
                          std::size_t fd_count);

/// ValidateBody for the body of a message whose header ParseHeader gave:
/// the header's SIGNATURE was checked there, so only the body is walked.
Result<Unit> ValidateParsedBody(std::span<const std::uint8_t> message, const Header& header,
                                std::size_t fd_count);

/// ParseHeader, then ValidateBody, then that fd_count (the fds that arrived
/// with the message) equals the header's UNIX_FDS.
Result<Header> ParseMessage(std::span<const std::uint8_t> bytes, std::size_t fd_count = 0);

}  // namespace bus::wire
