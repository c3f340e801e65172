// Reading the values of a validated body.
//
// The body has passed ValidateBody, so reads do not re-check the
// marshalling rules; each one is still bounds-checked, and a read the
// layout does not allow (a caller's mistake) sets failed() and yields a
// zero value instead of reading out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "bus/value.h"
#include "bus/wire/header.h"

namespace bus::wire {

class Reader {
 public:
  /// Reads from body_offset in message, in the message's endianness; 'h'
  /// values index fds.
  Reader(std::span<const std::uint8_t> message, std::size_t body_offset, Endian endian,
         std::span<const UnixFd> fds = {});

  std::uint8_t Byte();
  bool Bool();
  std::int16_t Int16();
  std::uint16_t Uint16();
  std::int32_t Int32();
  std::uint32_t Uint32();
  std::int64_t Int64();
  std::uint64_t Uint64();
  double Double();
  /// "s", "o" and "g": views into the message.
  std::string_view String();
  std::string_view ObjectPath();
  std::string_view Signature();
  /// The fd at the index read ("h"); shares ownership with the message.
  UnixFd Fd();

  /// An array: its length, then the padding to its first element.
  /// Elements are read while More(end).
  struct ArrayEnd {
    std::size_t end = 0;
  };
  ArrayEnd BeginArray(char element_type_code);
  bool More(ArrayEnd array) const { return !failed_ && position_ < array.end; }
  /// "ay" in one go, as a view into the message.
  std::span<const std::uint8_t> ByteArray();
  /// A struct or dict entry: the padding to 8.
  void BeginStruct();

  /// A variant's signature; the value follows (read it with Read or Skip).
  std::string_view VariantSignature();
  /// A variant, as a Variant Value holding the inner value.
  Value Variant();
  /// One value of the single complete type, as a Value.
  Value Read(std::string_view type);
  /// One value of each complete type of signature, in order (a body, say).
  /// A signature that is not one sets failed().
  Value::List ReadAll(std::string_view signature);
  /// Steps over one value of the single complete type.
  void Skip(std::string_view type);

  bool failed() const { return failed_; }
  /// Offset from the message's first byte.
  std::size_t position() const { return position_; }
  bool AtEnd() const { return position_ >= message_.size(); }

 private:
  // Aligns, then takes size bytes: where they start, or null (and failed).
  // size is 64 bits wide so that a 32-bit wire length plus its NUL cannot
  // wrap where size_t is 32 bits.
  const std::uint8_t* Take(std::size_t alignment, std::uint64_t size);
  template <class T>
  T Fixed();
  std::string_view Text();
  // Guards Read and Skip against recursing without bound into a body that
  // did not pass ValidateBody.
  bool Enter();

  std::span<const std::uint8_t> message_;
  std::size_t position_;
  Endian endian_;
  std::span<const UnixFd> fds_;
  bool failed_ = false;
  int depth_ = 0;
};

}  // namespace bus::wire
