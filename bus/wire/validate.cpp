/*
 * Decides whether the body of a received message can be read as its signature says. Each entry
 * point ends in the same walk, which runs a ValueValidator over the body's bytes only and then
 * requires it to stop exactly at the body's end. The walk needs a signature already known to be
 * valid: ValidateBody tests it first, while ParseMessage relies on ParseHeader. Failures come back
 * as a BusError.
 */
#include "bus/wire/validate.h"

#include <string>

#include "bus/wire/names.h"
#include "bus/wire/value_validator.h"

namespace bus::wire {

namespace {

// ValidateBody for a signature known to be valid.
Result<Unit> ValidateValidSignature(std::span<const std::uint8_t> message, std::size_t body_offset,
                                    std::size_t body_length, std::string_view signature,
                                    Endian endian, std::size_t fd_count) {
  // The offset is tested first so that the subtraction cannot wrap, and body_offset + body_length
  // below cannot either. With 100 bytes and an offset of 80, a length of 30 fails against the 20
  // left.
  if (body_offset > message.size() || body_length > message.size() - body_offset) {
    return BusError{errors::kInvalidArgs, "body runs past the end of the message"};
  }
  ValueValidator v(message, endian, fd_count);
  v.set_position(body_offset);
  v.set_end(body_offset + body_length, false);
  if (!v.Values(signature, 0)) return v.error();
  if (v.position() != v.end()) {
    v.Fail("body is longer than the values of its signature");
    return v.error();
  }
  return Unit{};
}

}  // namespace

Result<Unit> ValidateBody(std::span<const std::uint8_t> message, std::size_t body_offset,
                          std::size_t body_length, std::string_view signature, Endian endian,
                          std::size_t fd_count) {
  // The walk relies on the signature's structure.
  if (!IsValidSignature(signature)) {
    return BusError{errors::kInvalidArgs, "body signature is not valid"};
  }
  return ValidateValidSignature(message, body_offset, body_length, signature, endian, fd_count);
}

Result<Unit> ValidateParsedBody(std::span<const std::uint8_t> message, const Header& header,
                                std::size_t fd_count) {
  return ValidateValidSignature(message, header.body_offset, header.body_length, header.signature,
                                header.endian, fd_count);
}

Result<Header> ParseMessage(std::span<const std::uint8_t> bytes, std::size_t fd_count) {
  Result<Header> h = ParseHeader(bytes);
  if (!h) return h;
  // Compared before the body is walked, since 'h' indexes are checked against fd_count.
  if (fd_count != h->unix_fds) {
    return BusError{errors::kInvalidArgs, "UNIX_FDS is " + std::to_string(h->unix_fds) + " but " +
                                              std::to_string(fd_count) + " fds came"};
  }
  Result<Unit> body = ValidateParsedBody(bytes, *h, fd_count);
  if (!body) return body.error();
  return h;
}

}  // namespace bus::wire
