// Marshalling values into a message being built.
//
// The writer appends to a Buffer, aligning each value relative to the
// message's first byte. It checks nothing: whoever sends the result
// validates the finished body (ValidateBody) against the signature it
// declares, which catches an invalid path, string or size once, in one
// place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bus/value.h"
#include "bus/wire/buffer.h"
#include "bus/wire/header.h"

namespace bus::wire {

class Writer {
 public:
  /// Appends to out; message_start is where the message begins in out.
  Writer(Buffer& out, std::size_t message_start, Endian endian = Endian::kLittle);

  void Byte(std::uint8_t v);
  void Bool(bool v);
  void Int16(std::int16_t v);
  void Uint16(std::uint16_t v);
  void Int32(std::int32_t v);
  void Uint32(std::uint32_t v);
  void Int64(std::int64_t v);
  void Uint64(std::uint64_t v);
  void Double(double v);
  void String(std::string_view v);
  void ObjectPath(std::string_view v);
  void Signature(std::string_view v);
  /// Writes the index of fd among the message's fds, adding it only if
  /// it is not there yet: a message carries each distinct fd once, however
  /// often its body names it, so an echo never carries more fds than the
  /// message it echoes.
  void Fd(const UnixFd& fd);

  /// An array: BeginArray, the elements, then EndArray with what
  /// BeginArray returned, which fills in the length.
  struct ArrayStart {
    std::size_t length_at = 0;
    std::size_t elements_at = 0;
  };
  ArrayStart BeginArray(char element_type_code);
  void EndArray(ArrayStart array);
  /// "ay" in one go.
  void ByteArray(std::span<const std::uint8_t> bytes);
  /// A struct or dict entry: pads to 8.
  void BeginStruct();

  /// Any value, with its own signature (a variant writes its inner
  /// signature, then the inner value).
  void Write(const Value& v);
  void Variant(const Value& inner);

  /// The distinct fds written so far, in index order.
  const std::vector<UnixFd>& fds() const { return fds_; }
  std::vector<UnixFd>& fds() { return fds_; }
  /// Offset from the message's first byte where the next value goes.
  std::size_t position() const;

 private:
  void Pad(std::size_t alignment);

  Buffer& out_;
  std::size_t start_;
  Endian endian_;
  std::vector<UnixFd> fds_;
  // fd number -> its index in fds_; a map rather than a scan, since a body
  // may name one of up to 253 fds millions of times.
  std::unordered_map<int, std::uint32_t> fd_index_;
};

}  // namespace bus::wire
