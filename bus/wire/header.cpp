#include "bus/wire/header.h"

#include <cstring>
#include <optional>
#include <string>

#include "bus/wire/byte_order.h"
#include "bus/wire/limits.h"
#include "bus/wire/names.h"
#include "bus/wire/value_validator.h"
#include "bus/wire/writer.h"

namespace bus::wire {
namespace {

// The fixed header: endianness, type, flags, version, body length, serial,
// length of the header field array.
constexpr std::size_t kTypeAt = 1;
constexpr std::size_t kFlagsAt = 2;
constexpr std::size_t kVersionAt = 3;
constexpr std::size_t kBodyLengthAt = 4;
constexpr std::size_t kSerialAt = 8;
constexpr std::size_t kFieldsLengthAt = 12;

// libdbus knows one more field code than the D-Bus protocol lists:
// 10, the object path of a container instance. It refuses a field 10 of
// any other type, or twice; so do we, or we would accept messages that it
// (and dbus-daemon) refuses.
constexpr std::uint8_t kContainerInstance = 10;
constexpr std::uint8_t kLastKnownField = kContainerInstance;

// libdbus refuses a PATH or INTERFACE that merely starts with these
// reserved names, and so do we, for the same reason.
constexpr std::string_view kLocalPath = "/org/freedesktop/DBus/Local";
constexpr std::string_view kLocalInterface = "org.freedesktop.DBus.Local";

struct FieldRule {
  const char* name;
  char type_code;
};
constexpr FieldRule kFieldRules[kLastKnownField + 1] = {
    {"INVALID", '\0'},   {"PATH", 'o'},         {"INTERFACE", 's'},          {"MEMBER", 's'},
    {"ERROR_NAME", 's'}, {"REPLY_SERIAL", 'u'}, {"DESTINATION", 's'},        {"SENDER", 's'},
    {"SIGNATURE", 'g'},  {"UNIX_FDS", 'u'},     {"CONTAINER_INSTANCE", 'o'},
};

BusError Invalid(const std::string& why) { return BusError{errors::kInvalidArgs, why}; }

std::uint32_t Uint32At(std::span<const std::uint8_t> bytes, std::size_t at, Endian endian) {
  return Load<std::uint32_t>(bytes.data() + at, endian);
}

// A known field's value as read: a number ('u') or a text ('s', 'o', 'g').
struct FieldValue {
  std::uint32_t number = 0;
  std::string_view text;
};

// The value of type_code that a validated variant holds at at.
FieldValue ValueAt(const ValueValidator& v, std::size_t at, char type_code) {
  const std::uint8_t* p = v.data();
  if (type_code == 'g') {
    return {0, std::string_view(reinterpret_cast<const char*>(p + at + 1), p[at])};
  }
  at = AlignUp(at, 4);
  const std::uint32_t n = Load<std::uint32_t>(p + at, v.endian());
  if (type_code == 'u') return {n, {}};
  return {0, std::string_view(reinterpret_cast<const char*>(p + at + 4), n)};
}

// The common case read straight, without the validator's walk: a variant,
// starting at at, that holds one value of the field's own type. Sets value
// and returns where the field ends; nullopt whenever the framing differs
// from that case (padding, bounds, NULs), so that the validator reads the
// field and names the fault. What the validator would check of the value
// itself is left to StoreField, which checks it for every field alike.
// It stays for its cost: the walk takes about 1.7 times the instructions
// over a typical call's header (tests/perf/wire_cost).
std::optional<std::size_t> ReadOwnType(std::span<const std::uint8_t> bytes, Endian endian,
                                       std::size_t at, std::size_t end, char type_code,
                                       FieldValue& value) {
  if (end - at < 3 || bytes[at] != 1 || bytes[at + 1] != static_cast<std::uint8_t>(type_code) ||
      bytes[at + 2] != 0) {
    return std::nullopt;
  }
  const std::size_t value_at = at + 3;
  if (type_code == 'g') {
    const std::size_t length = bytes[value_at];
    if (end - value_at < length + 2 || bytes[value_at + 1 + length] != 0) return std::nullopt;
    value.text =
        std::string_view(reinterpret_cast<const char*>(bytes.data() + value_at + 1), length);
    return value_at + length + 2;
  }
  const std::size_t aligned = AlignUp(value_at, 4);
  if (aligned + 4 > end) return std::nullopt;
  for (std::size_t i = value_at; i < aligned; ++i) {
    if (bytes[i] != 0) return std::nullopt;
  }
  const std::uint32_t n = Uint32At(bytes, aligned, endian);
  if (type_code == 'u') {
    value.number = n;
    return aligned + 4;
  }
  // n + 1 bytes for the text and its NUL, compared by subtracting: the sum
  // wraps for an n of 0xffffffff where size_t is 32 bits.
  if (n >= end - (aligned + 4) || bytes[aligned + 4 + n] != 0) return std::nullopt;
  value.text = std::string_view(reinterpret_cast<const char*>(bytes.data() + aligned + 4), n);
  return aligned + 4 + n + 1;
}

// Checks a known field's value of the right type and stores it in h;
// returns why the value is refused, or nullptr. The syntax of paths and
// signatures is checked here too, for a value read straight; names pass
// only ASCII without NUL, so their checks cover UTF-8 and embedded NULs.
const char* StoreField(Field field, const FieldValue& value, Header& h) {
  const std::string_view text = value.text;
  switch (field) {
    case Field::kPath:
      if (!IsValidObjectPath(text)) return "PATH is not a valid object path";
      if (text.starts_with(kLocalPath)) return "PATH is the reserved local path";
      h.path = text;
      break;
    case Field::kInterface:
      if (!IsValidInterfaceName(text)) return "INTERFACE is not a valid interface name";
      if (text.starts_with(kLocalInterface)) return "INTERFACE is the reserved local interface";
      h.interface = text;
      break;
    case Field::kMember:
      if (!IsValidMemberName(text)) return "MEMBER is not a valid member name";
      h.member = text;
      break;
    case Field::kErrorName:
      if (!IsValidErrorName(text)) return "ERROR_NAME is not a valid error name";
      h.error_name = text;
      break;
    case Field::kReplySerial:
      if (value.number == 0) return "REPLY_SERIAL is 0";
      h.reply_serial = value.number;
      break;
    case Field::kDestination:
      if (!IsValidBusName(text)) return "DESTINATION is not a valid bus name";
      h.destination = text;
      break;
    case Field::kSender:
      if (!IsValidBusName(text)) return "SENDER is not a valid bus name";
      h.sender = text;
      break;
    case Field::kSignature:
      if (!IsValidSignature(text)) return "SIGNATURE is not a valid signature";
      h.signature = text;
      break;
    case Field::kUnixFds:
      h.unix_fds = value.number;
      break;
    default:  // CONTAINER_INSTANCE: a valid path, which we do not use
      if (!IsValidObjectPath(text)) return "CONTAINER_INSTANCE is not a valid object path";
      break;
  }
  return nullptr;
}

// The fields each message type must carry; unknown types need none.
Result<Unit> CheckRequiredFields(const Header& h) {
  switch (h.type) {
    case MessageType::kMethodCall:
      if (h.path.empty()) return Invalid("METHOD_CALL without PATH");
      if (h.member.empty()) return Invalid("METHOD_CALL without MEMBER");
      break;
    case MessageType::kSignal:
      if (h.path.empty()) return Invalid("SIGNAL without PATH");
      if (h.interface.empty()) return Invalid("SIGNAL without INTERFACE");
      if (h.member.empty()) return Invalid("SIGNAL without MEMBER");
      break;
    case MessageType::kError:
      if (h.error_name.empty()) return Invalid("ERROR without ERROR_NAME");
      if (!h.reply_serial) return Invalid("ERROR without REPLY_SERIAL");
      break;
    case MessageType::kMethodReturn:
      if (!h.reply_serial) return Invalid("METHOD_RETURN without REPLY_SERIAL");
      break;
    default:
      break;
  }
  return Unit{};
}

// The fixed header and the fields of bytes, which hold at least the whole
// header (up to the body); nothing past the header's padding is read.
Result<Header> ParseFixedHeaderAndFields(std::span<const std::uint8_t> bytes,
                                         FieldReading reading) {
  Header h;
  h.endian = static_cast<Endian>(bytes[0]);
  h.type = static_cast<MessageType>(bytes[kTypeAt]);
  if (h.type == MessageType::kInvalid) return Invalid("message type 0 is invalid");
  h.flags = bytes[kFlagsAt];
  h.body_length = Uint32At(bytes, kBodyLengthAt, h.endian);
  h.serial = Uint32At(bytes, kSerialAt, h.endian);
  if (h.serial == 0) return Invalid("serial is 0");

  // a(yv): the array, each struct and each variant are one level deeper.
  // Header fields index no fds.
  const std::size_t fields_end = kFixedHeaderBytes + Uint32At(bytes, kFieldsLengthAt, h.endian);
  ValueValidator v(bytes, h.endian, SIZE_MAX);
  v.set_position(kFixedHeaderBytes);
  v.set_end(fields_end, true);
  std::uint32_t seen = 0;
  while (v.position() < fields_end) {
    std::uint8_t code;
    if (!v.Align(8) || !v.Byte(code)) return v.error();
    if (code == 0) return Invalid("header field code 0 is invalid");
    const bool known = code <= kLastKnownField;
    const bool twice = known && (seen & (1u << code)) != 0;
    const FieldRule& rule = kFieldRules[known ? code : 0];
    const std::size_t variant_at = v.position();
    FieldValue value;
    std::optional<std::size_t> straight;
    if (reading == FieldReading::kStraight && known && !twice) {
      straight = ReadOwnType(bytes, h.endian, variant_at, fields_end, rule.type_code, value);
    }
    if (straight) {
      v.set_position(*straight);
    } else {
      std::string_view type;
      std::size_t value_at;
      if (!v.Variant(2, type, value_at)) return v.error();
      if (!known) continue;  // unknown fields are ignored
      if (twice) return Invalid(std::string(rule.name) + " appears twice");
      if (type.size() != 1 || type[0] != rule.type_code) {
        return Invalid(std::string(rule.name) + " has type \"" + std::string(type) + "\", not \"" +
                       rule.type_code + "\"");
      }
      value = ValueAt(v, value_at, rule.type_code);
    }
    seen |= 1u << code;
    if (const char* refused = StoreField(static_cast<Field>(code), value, h)) {
      // The validator's rules come before the field's own: a value read
      // straight goes through it now, to be refused as the walk would.
      if (straight) {
        std::string_view type;
        std::size_t value_at;
        v.set_position(variant_at);
        if (!v.Variant(2, type, value_at)) return v.error();
      }
      return Invalid(refused);
    }
  }

  h.body_offset = AlignUp(fields_end, 8);
  for (std::size_t i = fields_end; i < h.body_offset; ++i) {
    if (bytes[i] != 0) return Invalid("header padding is not zero at byte " + std::to_string(i));
  }
  Result<Unit> required = CheckRequiredFields(h);
  if (!required) return required.error();
  return h;
}

}  // namespace

Progress<std::uint64_t> StreamFrameLength(std::span<const std::uint8_t> start) {
  if (start.size() < kFixedHeaderBytes) return kNotYet;
  if (start[0] != static_cast<std::uint8_t>(Endian::kLittle) &&
      start[0] != static_cast<std::uint8_t>(Endian::kBig)) {
    return Invalid("endianness byte is neither 'l' nor 'B'");
  }
  const auto endian = static_cast<Endian>(start[0]);
  if (start[kVersionAt] != kProtocolVersion) {
    return Invalid("protocol version " + std::to_string(start[kVersionAt]) + " is not 1");
  }
  const std::uint32_t fields_length = Uint32At(start, kFieldsLengthAt, endian);
  if (fields_length > kMaxArrayBytes) return Invalid("header field array is longer than 64 MiB");
  // In 64 bits, neither sum can overflow (fields_length is at most 2^26).
  return std::uint64_t{kFixedHeaderBytes} + AlignUp(fields_length, 8) +
         Uint32At(start, kBodyLengthAt, endian);
}

Progress<std::size_t> FrameLength(std::span<const std::uint8_t> start) {
  Progress<std::uint64_t> length = StreamFrameLength(start);
  if (!length.ready()) return length.failed() ? Progress<std::size_t>(length.error()) : kNotYet;
  if (*length > kMaxMessageBytes) return Invalid("message is longer than 128 MiB");
  return static_cast<std::size_t>(*length);
}

std::optional<std::size_t> HeaderLength(std::span<const std::uint8_t> start) {
  if (start.size() < kFixedHeaderBytes) return std::nullopt;
  const auto endian = static_cast<Endian>(start[0]);
  return AlignUp(kFixedHeaderBytes + std::size_t{Uint32At(start, kFieldsLengthAt, endian)}, 8);
}

Result<Header> ParseHeader(std::span<const std::uint8_t> bytes, FieldReading reading) {
  Progress<std::size_t> frame = FrameLength(bytes);
  if (frame.failed()) return frame.error();
  if (frame.not_yet()) return Invalid("message is shorter than its fixed header");
  if (*frame != bytes.size()) return Invalid("message length does not match its header");
  return ParseFixedHeaderAndFields(bytes, reading);
}

Result<Header> ParseHeaderStart(std::span<const std::uint8_t> start) {
  Progress<std::uint64_t> frame = StreamFrameLength(start);
  if (frame.failed()) return frame.error();
  const std::optional<std::size_t> header_length = HeaderLength(start);
  if (frame.not_yet() || !header_length || start.size() < *header_length) {
    return Invalid("the header has not come whole");
  }
  return ParseFixedHeaderAndFields(start.first(*header_length), FieldReading::kStraight);
}

std::size_t BeginMessage(Buffer& out, const OutgoingHeader& h, Endian endian) {
  const std::size_t start = out.size();
  Writer w(out, start, endian);
  w.Byte(static_cast<std::uint8_t>(endian));
  w.Byte(static_cast<std::uint8_t>(h.type));
  w.Byte(h.flags);
  w.Byte(kProtocolVersion);
  w.Uint32(0);  // body length, set by FinishMessage
  w.Uint32(h.serial);
  const Writer::ArrayStart fields = w.BeginArray('(');
  auto text_field = [&](Field code, char type_code, std::string_view text) {
    if (text.empty()) return;
    w.BeginStruct();
    w.Byte(static_cast<std::uint8_t>(code));
    const char type[2] = {type_code, '\0'};
    w.Signature(std::string_view(type, 1));
    if (type_code == 'g') {
      w.Signature(text);
    } else {
      w.String(text);
    }
  };
  text_field(Field::kPath, 'o', h.path);
  text_field(Field::kInterface, 's', h.interface);
  text_field(Field::kMember, 's', h.member);
  text_field(Field::kErrorName, 's', h.error_name);
  if (h.reply_serial) {
    w.BeginStruct();
    w.Byte(static_cast<std::uint8_t>(Field::kReplySerial));
    w.Signature("u");
    w.Uint32(*h.reply_serial);
  }
  text_field(Field::kDestination, 's', h.destination);
  text_field(Field::kSender, 's', h.sender);
  text_field(Field::kSignature, 'g', h.signature);
  w.EndArray(fields);
  out.AppendZeros(AlignUp(out.size() - start, 8) - (out.size() - start));
  return start;
}

void FinishMessage(Buffer& out, std::size_t start, std::uint32_t unix_fds) {
  const auto endian = static_cast<Endian>(out.data()[start]);
  std::uint32_t fields_length = Load<std::uint32_t>(out.data() + start + kFieldsLengthAt, endian);
  std::size_t header_end = start + kFixedHeaderBytes + AlignUp(fields_length, 8);
  if (unix_fds > 0) {
    // The field goes where the header's padding ended: 8 bytes (code,
    // signature "u", the count), so the body stays aligned to 8.
    constexpr std::size_t kFieldBytes = 8;
    const std::size_t body_bytes = out.size() - header_end;
    out.Extend(kFieldBytes);
    std::uint8_t* field = out.data() + header_end;
    std::memmove(field + kFieldBytes, field, body_bytes);
    field[0] = static_cast<std::uint8_t>(Field::kUnixFds);
    field[1] = 1;
    field[2] = 'u';
    field[3] = 0;
    Store<std::uint32_t>(field + 4, unix_fds, endian);
    fields_length = static_cast<std::uint32_t>(AlignUp(fields_length, 8) + kFieldBytes);
    Store<std::uint32_t>(out.data() + start + kFieldsLengthAt, fields_length, endian);
    header_end += kFieldBytes;
  }
  Store<std::uint32_t>(out.data() + start + kBodyLengthAt,
                       static_cast<std::uint32_t>(out.size() - header_end), endian);
}

}  // namespace bus::wire
