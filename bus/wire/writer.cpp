/*
 * Marshals values by appending them to a shared Buffer, with padding counted from where the
 * message starts rather than from where the buffer does. Signed integers, booleans and doubles are
 * reduced to unsigned ones, which pad, grow the buffer and store in the chosen endianness. Write
 * walks a Value tree, calling itself for children and going through Variant for inner values. Fds
 * stay out of the bytes: only their indexes are written, while the fds themselves gather in a list
 * beside the buffer.
 */
#include "bus/wire/writer.h"

#include <bit>

#include "bus/wire/byte_order.h"
#include "bus/wire/signature.h"

namespace bus::wire {

Writer::Writer(Buffer& out, std::size_t message_start, Endian endian)
    : out_(out), start_(message_start), endian_(endian) {}

std::size_t Writer::position() const { return out_.size() - start_; }

void Writer::Pad(std::size_t alignment) {
  const std::size_t at = position();
  // At position 5 with alignment 4, AlignUp gives 8, so three zeros go in; an aligned position
  // adds none.
  out_.AppendZeros(AlignUp(at, alignment) - at);
}

namespace {

// Does not align: callers pad first.
template <class T>
void Put(Buffer& out, T v, Endian endian) {
  Store<T>(out.Extend(sizeof(T)), v, endian);
}

}  // namespace

void Writer::Byte(std::uint8_t v) { *out_.Extend(1) = v; }
void Writer::Bool(bool v) { Uint32(v ? 1 : 0); }
void Writer::Int16(std::int16_t v) { Uint16(std::bit_cast<std::uint16_t>(v)); }
void Writer::Uint16(std::uint16_t v) {
  Pad(2);
  Put(out_, v, endian_);
}
void Writer::Int32(std::int32_t v) { Uint32(std::bit_cast<std::uint32_t>(v)); }
void Writer::Uint32(std::uint32_t v) {
  Pad(4);
  Put(out_, v, endian_);
}
void Writer::Int64(std::int64_t v) { Uint64(std::bit_cast<std::uint64_t>(v)); }
void Writer::Uint64(std::uint64_t v) {
  Pad(8);
  Put(out_, v, endian_);
}
void Writer::Double(double v) { Uint64(std::bit_cast<std::uint64_t>(v)); }

// The length leaves out the closing NUL: "abc" at position 0 takes 4 + 3 + 1 = 8 bytes.
void Writer::String(std::string_view v) {
  Uint32(static_cast<std::uint32_t>(v.size()));
  out_.Append(v.data(), v.size());
  Byte(0);
}

void Writer::ObjectPath(std::string_view v) { String(v); }

void Writer::Signature(std::string_view v) {
  Byte(static_cast<std::uint8_t>(v.size()));
  out_.Append(v.data(), v.size());
  Byte(0);
}

void Writer::Fd(const UnixFd& fd) {
  // Two UnixFd holding the same number are the same open fd: an owner
  // closes its number only when the last holder goes.
  const auto [at, added] = fd_index_.try_emplace(fd.get(), static_cast<std::uint32_t>(fds_.size()));
  // The index stored above was the list's size before this push, so it names the slot filled here.
  // Fds 7, 9, 7 write 0, 1, 0.
  if (added) fds_.push_back(fd);
  Uint32(at->second);
}

Writer::ArrayStart Writer::BeginArray(char element_type_code) {
  Uint32(0);  // the length, filled in by EndArray
  // Taken after the write, since Uint32 may have padded first. It is an offset into the buffer,
  // not a message position.
  const std::size_t length_at = out_.size() - 4;
  Pad(AlignmentOf(element_type_code));
  // The length counts from after the padding, which is written even for an empty array.
  return ArrayStart{length_at, out_.size()};
}

void Writer::EndArray(ArrayStart array) {
  Store<std::uint32_t>(out_.data() + array.length_at,
                       static_cast<std::uint32_t>(out_.size() - array.elements_at), endian_);
}

void Writer::ByteArray(std::span<const std::uint8_t> bytes) {
  Uint32(static_cast<std::uint32_t>(bytes.size()));
  out_.Append(bytes.data(), bytes.size());
}

void Writer::BeginStruct() { Pad(8); }

// The value still aligns to the message: a 'u' variant at position 0 puts its signature in bytes
// 0-2, a zero at 3 and the number at 4.
void Writer::Variant(const Value& inner) {
  Signature(inner.signature());
  Write(inner);
}

void Writer::Write(const Value& v) {
  switch (v.type()) {
    case 'y':
      Byte(v.as_byte());
      break;
    case 'b':
      Bool(v.as_bool());
      break;
    case 'n':
      Int16(v.as_int16());
      break;
    case 'q':
      Uint16(v.as_uint16());
      break;
    case 'i':
      Int32(v.as_int32());
      break;
    case 'u':
      Uint32(v.as_uint32());
      break;
    case 'x':
      Int64(v.as_int64());
      break;
    case 't':
      Uint64(v.as_uint64());
      break;
    case 'd':
      Double(v.as_double());
      break;
    case 's':
      String(v.as_string());
      break;
    case 'o':
      ObjectPath(v.as_string());
      break;
    case 'g':
      Signature(v.as_string());
      break;
    case 'h':
      Fd(v.as_fd());
      break;
    case 'v':
      Variant(v.inner());
      break;
    case 'a': {
      const std::string_view element = v.element_signature();
      if (element == "y") {
        ByteArray(v.as_bytes());
        break;
      }
      // An empty element signature gets code '\0', whose alignment is 1, so no padding is added.
      const ArrayStart array = BeginArray(element.empty() ? '\0' : element[0]);
      for (const Value& e : v.children()) Write(e);
      EndArray(array);
      break;
    }
    case '(':
    case '{':
      BeginStruct();
      for (const Value& field : v.children()) Write(field);
      break;
    default:  // an invalid Value: nothing to write
      break;
  }
}

}  // namespace bus::wire
