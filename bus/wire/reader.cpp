/*
 * Decodes the values of a message body by moving one position forward over the message's bytes,
 * either as single typed reads or as whole values driven by a signature. Take does the aligning
 * and bounds checking for the typed reads, and Read and Skip recurse into containers on top of
 * them. The first failure sets failed_, which nothing here clears; later reads then return zero or
 * empty values and leave the position alone. A caller can therefore read several values in a row,
 * but may trust them only after checking for failure.
 */
#include "bus/wire/reader.h"

#include <bit>
#include <string>

#include "bus/wire/byte_order.h"
#include "bus/wire/limits.h"
#include "bus/wire/signature.h"

namespace bus::wire {
namespace {

// A validated body nests at most 64 levels (fixed-type arrays not
// counted); Read recurses once more for the value at the bottom, and once
// more for the elements of a fixed-type array there. Anything deeper is no
// validated body.
constexpr int kMaxReadDepth = kMaxTotalDepth + 2;

// Restores the depth when a Read or Skip returns.
class DepthGuard {
 public:
  // Only the decrement happens here. Enter does the increment, so a guard may be made only after
  // Enter has returned true, or the count would drop too low.
  explicit DepthGuard(int& depth) : depth_(depth) {}
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  int& depth_;
};

// "(...)" or "{...}" with something inside; what is inside is checked as
// it is read.
bool IsStructType(std::string_view type) {
  // The size test comes first, so type[0] and back() exist, and "()" is refused for being empty.
  return type.size() >= 3 && type.back() == (type[0] == '(' ? ')' : '}');
}

}  // namespace

Reader::Reader(std::span<const std::uint8_t> message, std::size_t body_offset, Endian endian,
               std::span<const UnixFd> fds)
    : message_(message), position_(body_offset), endian_(endian), fds_(fds) {
  // An offset equal to the message size is accepted: it is an empty body, and only a read of one
  // byte or more fails.
  if (body_offset > message.size()) failed_ = true;
}

const std::uint8_t* Reader::Take(std::size_t alignment, std::uint64_t size) {
  if (failed_) return nullptr;
  // The position counts from the start of the message, so alignment does not depend on where the
  // buffer lies in memory.
  const std::size_t at = AlignUp(position_, alignment);
  // Testing at first keeps the subtraction from wrapping, and comparing with what is left avoids
  // an overflowing at + size. With 16 bytes, position 13 and alignment 8, at is 16: size 0 passes
  // and size 1 fails.
  if (at > message_.size() || size > message_.size() - at) {
    failed_ = true;
    return nullptr;
  }
  // No wider than what is left, so it fits a size_t.
  position_ = at + static_cast<std::size_t>(size);
  return message_.data() + at;
}

template <class T>
T Reader::Fixed() {
  // A fixed type is aligned to its own size on the wire, so sizeof(T) serves as both arguments.
  const std::uint8_t* p = Take(sizeof(T), sizeof(T));
  return failed_ ? T{} : Load<T>(p, endian_);
}

std::uint8_t Reader::Byte() { return Fixed<std::uint8_t>(); }
bool Reader::Bool() { return Fixed<std::uint32_t>() != 0; }
// The signed reads keep the bit pattern, so 0xFFFF becomes -1.
std::int16_t Reader::Int16() { return std::bit_cast<std::int16_t>(Fixed<std::uint16_t>()); }
std::uint16_t Reader::Uint16() { return Fixed<std::uint16_t>(); }
std::int32_t Reader::Int32() { return std::bit_cast<std::int32_t>(Fixed<std::uint32_t>()); }
std::uint32_t Reader::Uint32() { return Fixed<std::uint32_t>(); }
std::int64_t Reader::Int64() { return std::bit_cast<std::int64_t>(Fixed<std::uint64_t>()); }
std::uint64_t Reader::Uint64() { return Fixed<std::uint64_t>(); }
double Reader::Double() { return std::bit_cast<double>(Fixed<std::uint64_t>()); }

// The view leaves out the terminating NUL and points into the message, so it must not outlive
// those bytes.
std::string_view Reader::Text() {
  const std::uint32_t length = Uint32();
  // The text and its NUL, in 64 bits: a length of 0xffffffff plus one
  // would be 0 in a 32-bit size_t.
  const std::uint8_t* p = Take(1, std::uint64_t{length} + 1);
  return failed_ ? std::string_view() : std::string_view(reinterpret_cast<const char*>(p), length);
}

std::string_view Reader::String() { return Text(); }
std::string_view Reader::ObjectPath() { return Text(); }

std::string_view Reader::Signature() {
  // Unlike Text, the length is a single byte, so no padding precedes it.
  const std::uint8_t length = Byte();
  const std::uint8_t* p = Take(1, std::size_t{length} + 1);
  return failed_ ? std::string_view() : std::string_view(reinterpret_cast<const char*>(p), length);
}

UnixFd Reader::Fd() {
  const std::uint32_t index = Uint32();
  // Must come before the lookup: a failed Uint32 returns 0, which could pass as the index of a
  // real descriptor.
  if (failed_) return UnixFd();
  if (index >= fds_.size()) {
    failed_ = true;
    return UnixFd();
  }
  return fds_[index];
}

Reader::ArrayEnd Reader::BeginArray(char element_type_code) {
  const std::uint32_t length = Uint32();
  // The padding before the first element is stepped over even when the array is empty, and length
  // does not count it. With the length at offset 0 and element type 'x', elements start at 8, so a
  // length of 16 ends at 24.
  Take(AlignmentOf(element_type_code), 0);
  if (failed_) return ArrayEnd{position_};
  if (length > message_.size() - position_) {
    failed_ = true;
    return ArrayEnd{position_};
  }
  return ArrayEnd{position_ + length};
}

std::span<const std::uint8_t> Reader::ByteArray() {
  const std::uint32_t length = Uint32();
  const std::uint8_t* p = Take(1, length);
  return failed_ ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(p, length);
}

void Reader::BeginStruct() { Take(8, 0); }

std::string_view Reader::VariantSignature() { return Signature(); }

// A refused call leaves depth_ unchanged, so callers return before making their DepthGuard.
bool Reader::Enter() {
  if (failed_ || depth_ >= kMaxReadDepth) {
    failed_ = true;
    return false;
  }
  ++depth_;
  return true;
}

Value Reader::Variant() {
  const std::string_view type = VariantSignature();
  if (failed_) return Value();
  return Value::Variant(Read(type));
}

// Expects one complete type and picks the case by its first code. Cases that break out of the
// switch share the failure exit at the bottom.
Value Reader::Read(std::string_view type) {
  if (type.empty() || !Enter()) {
    failed_ = true;
    return Value();
  }
  const DepthGuard guard(depth_);
  switch (type[0]) {
    case 'y':
      return Value::Byte(Byte());
    case 'b':
      return Value::Bool(Bool());
    case 'n':
      return Value::Int16(Int16());
    case 'q':
      return Value::Uint16(Uint16());
    case 'i':
      return Value::Int32(Int32());
    case 'u':
      return Value::Uint32(Uint32());
    case 'x':
      return Value::Int64(Int64());
    case 't':
      return Value::Uint64(Uint64());
    case 'd':
      return Value::Double(Double());
    case 's':
      return Value::String(std::string(String()));
    case 'o':
      return Value::ObjectPath(std::string(ObjectPath()));
    case 'g':
      return Value::Signature(std::string(Signature()));
    case 'h':
      return Value::Fd(Fd());
    case 'v':
      return Variant();
    case 'a': {
      const std::string_view element = type.substr(1);
      if (element.empty()) break;
      // Bytes are copied as one block instead of building a Value for each.
      if (element == "y") {
        const std::span<const std::uint8_t> bytes = ByteArray();
        return Value::ByteArray(Value::Bytes(bytes.begin(), bytes.end()));
      }
      const ArrayEnd end = BeginArray(element[0]);
      Value::List elements;
      while (More(end)) elements.push_back(Read(element));
      // An element may not end past the array.
      if (position_ != end.end) failed_ = true;
      return Value::Array(std::string(element), std::move(elements));
    }
    case '(':
    case '{': {
      if (!IsStructType(type)) break;
      BeginStruct();
      // Counted first, so that the fields go in one allocation.
      const std::string_view inside = type.substr(1, type.size() - 2);
      std::size_t count = 0;
      // For "(ia{sv})" the inside is "ia{sv}": "i" takes 1 and "a{sv}" takes 5, giving a count of
      // 2.
      for (std::string_view rest = inside; !rest.empty(); ++count) {
        const std::size_t n = CompleteTypeLength(rest);
        if (n == 0) break;
        rest.remove_prefix(n);
      }
      Value::List fields;
      fields.reserve(count);
      std::string_view rest = inside;
      while (!rest.empty() && !failed_) {
        const std::size_t n = CompleteTypeLength(rest);
        if (n == 0) break;
        fields.push_back(Read(rest.substr(0, n)));
        rest.remove_prefix(n);
      }
      // Something is left over when a field's type was malformed or a read failed before the last
      // field.
      if (!rest.empty()) break;
      if (type[0] == '(') return Value::Struct(std::move(fields));
      if (fields.size() != 2) break;
      return Value::DictEntry(std::move(fields[0]), std::move(fields[1]));
    }
    default:
      break;
  }
  failed_ = true;
  return Value();
}

// After a failure the list still holds what was read up to then, possibly ending in an empty
// value. An empty signature gives an empty list.
Value::List Reader::ReadAll(std::string_view signature) {
  Value::List values;
  while (!signature.empty() && !failed_) {
    const std::size_t n = CompleteTypeLength(signature);
    if (n == 0) {
      failed_ = true;
      break;
    }
    values.push_back(Read(signature.substr(0, n)));
    signature.remove_prefix(n);
  }
  return values;
}

// Moves the position past a value as Read would, without building it.
void Reader::Skip(std::string_view type) {
  if (type.empty() || !Enter()) {
    failed_ = true;
    return;
  }
  const DepthGuard guard(depth_);
  switch (type[0]) {
    case 'y':
      Take(1, 1);
      return;
    case 'n':
    case 'q':
      Take(2, 2);
      return;
    case 'b':
    case 'i':
    case 'u':
    case 'h':
      Take(4, 4);
      return;
    case 'x':
    case 't':
    case 'd':
      Take(8, 8);
      return;
    case 's':
    case 'o':
      Text();
      return;
    case 'g':
      Signature();
      return;
    case 'v':
      Skip(VariantSignature());
      return;
    case 'a': {
      if (type.size() < 2) break;
      // The body is valid, so the length alone steps over the elements.
      const ArrayEnd end = BeginArray(type[1]);
      // BeginArray has already checked that this end lies within the message.
      if (!failed_) position_ = end.end;
      return;
    }
    case '(':
    case '{': {
      if (!IsStructType(type)) break;
      // A struct carries no length on the wire, so its fields have to be stepped over one by one.
      BeginStruct();
      std::string_view rest = type.substr(1, type.size() - 2);
      while (!rest.empty() && !failed_) {
        const std::size_t n = CompleteTypeLength(rest);
        if (n == 0) break;
        Skip(rest.substr(0, n));
        rest.remove_prefix(n);
      }
      if (!rest.empty()) break;
      return;
    }
    default:
      break;
  }
  failed_ = true;
}

}  // namespace bus::wire
