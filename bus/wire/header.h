// The message header: the fixed part, the header fields, framing a message
// in a byte stream, and writing a header for a message being built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "bus/progress.h"
#include "bus/result.h"
#include "bus/wire/buffer.h"

namespace bus::wire {

enum class Endian : std::uint8_t { kLittle = 'l', kBig = 'B' };

enum class MessageType : std::uint8_t {
  kInvalid = 0,
  kMethodCall = 1,
  kMethodReturn = 2,
  kError = 3,
  kSignal = 4,
};

namespace flags {
inline constexpr std::uint8_t kNoReplyExpected = 0x1;
inline constexpr std::uint8_t kNoAutoStart = 0x2;
inline constexpr std::uint8_t kAllowInteractiveAuthorization = 0x4;
}  // namespace flags

/// Header field codes.
enum class Field : std::uint8_t {
  kPath = 1,
  kInterface = 2,
  kMember = 3,
  kErrorName = 4,
  kReplySerial = 5,
  kDestination = 6,
  kSender = 7,
  kSignature = 8,
  kUnixFds = 9,
};

/// A header as read. The texts view into the message's bytes; a field that
/// is absent is empty (signature: the empty signature).
struct Header {
  Endian endian = Endian::kLittle;
  /// May be a type this enum does not name: such a message is valid, and
  /// is to be ignored.
  MessageType type = MessageType::kInvalid;
  std::uint8_t flags = 0;
  std::uint32_t body_length = 0;
  std::uint32_t serial = 0;
  std::string_view path;
  std::string_view interface;
  std::string_view member;
  std::string_view error_name;
  std::string_view destination;
  std::string_view sender;
  std::string_view signature;
  std::optional<std::uint32_t> reply_serial;
  std::uint32_t unix_fds = 0;
  /// Where the body starts, from the first byte of the message (a multiple
  /// of 8).
  std::size_t body_offset = 0;

  bool no_reply_expected() const { return (flags & flags::kNoReplyExpected) != 0; }

  /// The message's bytes moved from `from` to `to`: the texts follow them,
  /// to the same offsets. Every text field above is listed here.
  void Rebase(const std::uint8_t* from, const std::uint8_t* to) {
    for (std::string_view* text :
         {&path, &interface, &member, &error_name, &destination, &sender, &signature}) {
      if (text->empty()) {
        *text = {};
        continue;
      }
      const auto offset = reinterpret_cast<const std::uint8_t*>(text->data()) - from;
      *text = {reinterpret_cast<const char*>(to + offset), text->size()};
    }
  }
};

/// The total length of the message that starts with these bytes, read from
/// its first kFixedHeaderBytes (fewer: not yet, read more first). Fails when
/// the endianness byte, the protocol version or the lengths cannot be those
/// of a valid message (over kMaxMessageBytes, say); a stream that fails here
/// cannot be resynchronised.
Progress<std::size_t> FrameLength(std::span<const std::uint8_t> start);

/// The length of the message that starts with these bytes as the stream
/// frames it, which may pass kMaxMessageBytes: a bus adds its SENDER field to
/// a message it accepted just under the limit. Fails as FrameLength does
/// otherwise: the stream cannot be resynchronised.
Progress<std::uint64_t> StreamFrameLength(std::span<const std::uint8_t> start);

/// How many bytes the fixed header, the header fields and their padding
/// take, read from the first kFixedHeaderBytes (fewer: nullopt). For a start
/// that StreamFrameLength accepted.
std::optional<std::size_t> HeaderLength(std::span<const std::uint8_t> start);

/// ParseHeader for a message of which only the start has come, at least
/// its whole header (HeaderLength bytes), and whose length may pass
/// kMaxMessageBytes: what is needed to refuse a message too long to take.
/// The body and its length are not looked at.
Result<Header> ParseHeaderStart(std::span<const std::uint8_t> start);

/// How the header fields are read. One loop reads them, one field at a
/// time; with kStraight it reads a known field that holds a value of its own
/// type (nearly every field of every message) without the general walk over
/// values, which kWalk takes for every field. Both accept the same headers
/// and refuse the same with the same error; kWalk is there so that tests and
/// the fuzzer can check that.
enum class FieldReading : std::uint8_t { kStraight, kWalk };

/// Validates the header of one whole message (bytes.size() is exactly its
/// frame length): the fixed part, every header field (known codes with the
/// types the D-Bus protocol gives them, unknown codes skipped but their
/// values still valid), the fields each message type requires, the names'
/// syntax, zero padding up to the body, and that the body length matches.
/// Does not look at the body.
Result<Header> ParseHeader(std::span<const std::uint8_t> bytes,
                           FieldReading reading = FieldReading::kStraight);

/// A header for a message being built. Empty texts are left out;
/// reply_serial is written when set. The SIGNATURE field is written when
/// signature is non-empty.
struct OutgoingHeader {
  MessageType type = MessageType::kMethodCall;
  std::uint8_t flags = 0;
  std::uint32_t serial = 0;
  std::string_view path;
  std::string_view interface;
  std::string_view member;
  std::string_view error_name;
  std::string_view destination;
  /// Set by a bus on what it relays; a client leaves it empty.
  std::string_view sender;
  std::string_view signature;
  std::optional<std::uint32_t> reply_serial;
};

/// Appends the fixed header and the fields of h to out, padded to 8, with a
/// body length still to be set; returns the offset in out where the message
/// starts. The body is then written straight after (a Writer started at
/// that offset), and FinishMessage completes it. Does not validate h: the
/// caller passes names it knows to be valid.
std::size_t BeginMessage(Buffer& out, const OutgoingHeader& h, Endian endian = Endian::kLittle);

/// Sets the body length of the message that starts at start (everything
/// after its header, up to out.size()). With unix_fds > 0, also adds the
/// UNIX_FDS field; the header grows by 8 bytes and the body moves with it,
/// so the body's alignment is unchanged.
void FinishMessage(Buffer& out, std::size_t start, std::uint32_t unix_fds = 0);

}  // namespace bus::wire
