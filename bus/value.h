// A D-Bus value of any complete type, carrying its own full signature.
//
// Containers keep the signature of their elements even when empty, so an
// empty "a{sv}", a variant inside a variant or "(oayays)" survive a round
// trip through a message unchanged. Byte arrays are stored flat.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/unique_fd.h"
#include "util/wiping_allocator.h"

namespace bus {

/// An owned unix file descriptor, shared between copies of a Value and
/// closed when the last copy goes.
class UnixFd {
 public:
  UnixFd() = default;
  /// Takes ownership of fd.
  explicit UnixFd(int fd);
  int get() const { return fd_ ? fd_->get() : -1; }
  bool operator==(const UnixFd& other) const { return get() == other.get(); }

 private:
  std::shared_ptr<const util::UniqueFd> fd_;
};

class Value {
 public:
  /// Byte arrays may carry secrets: their memory is wiped when released.
  using Bytes = std::vector<std::uint8_t, util::WipingAllocator<std::uint8_t>>;
  using List = std::vector<Value>;

  Value() = default;  // an invalid value with an empty signature

  static Value Byte(std::uint8_t v) { return Value("y", v); }
  static Value Bool(bool v) { return Value("b", v); }
  static Value Int16(std::int16_t v) { return Value("n", v); }
  static Value Uint16(std::uint16_t v) { return Value("q", v); }
  static Value Int32(std::int32_t v) { return Value("i", v); }
  static Value Uint32(std::uint32_t v) { return Value("u", v); }
  static Value Int64(std::int64_t v) { return Value("x", v); }
  static Value Uint64(std::uint64_t v) { return Value("t", v); }
  static Value Double(double v) { return Value("d", v); }
  static Value String(std::string v) { return Value("s", std::move(v)); }
  static Value ObjectPath(std::string v) { return Value("o", std::move(v)); }
  static Value Signature(std::string v) { return Value("g", std::move(v)); }
  static Value Fd(UnixFd v) { return Value("h", std::move(v)); }
  /// "ay", stored flat.
  static Value ByteArray(Bytes v) { return Value("ay", std::move(v)); }
  /// An array whose elements all have element_signature ("a" + it).
  /// Use ByteArray for "ay"; an "ay" built here is flattened.
  static Value Array(const std::string& element_signature, List elements);
  static Value Struct(List fields);
  static Value DictEntry(Value key, Value value);
  static Value Variant(Value inner);

  /// Arrays of strings and of object paths are common enough to deserve
  /// shortcuts.
  static Value StringArray(const std::vector<std::string>& v);
  static Value ObjectPathArray(const std::vector<std::string>& v);

  const std::string& signature() const { return signature_; }
  /// The D-Bus type code: the first character of the signature.
  char type() const { return signature_.empty() ? '\0' : signature_[0]; }
  bool valid() const { return !signature_.empty(); }

  // Typed access. Each requires the matching type; a mismatch throws
  // std::bad_variant_access.
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint8_t as_byte() const { return std::get<std::uint8_t>(data_); }
  std::int16_t as_int16() const { return std::get<std::int16_t>(data_); }
  std::uint16_t as_uint16() const { return std::get<std::uint16_t>(data_); }
  std::int32_t as_int32() const { return std::get<std::int32_t>(data_); }
  std::uint32_t as_uint32() const { return std::get<std::uint32_t>(data_); }
  std::int64_t as_int64() const { return std::get<std::int64_t>(data_); }
  std::uint64_t as_uint64() const { return std::get<std::uint64_t>(data_); }
  double as_double() const { return std::get<double>(data_); }
  const UnixFd& as_fd() const { return std::get<UnixFd>(data_); }
  /// The text of an "s", "o" or "g".
  const std::string& as_string() const { return std::get<std::string>(data_); }
  /// The bytes of an "ay".
  const Bytes& as_bytes() const { return std::get<Bytes>(data_); }
  Bytes& as_bytes() { return std::get<Bytes>(data_); }
  /// Array elements (not "ay"), struct fields, the key and value of a dict
  /// entry, or the one value inside a variant.
  const List& children() const { return std::get<List>(data_); }
  List& children() { return std::get<List>(data_); }
  /// The value inside a variant.
  const Value& inner() const { return children().front(); }

  /// Number of elements of an array (including "ay").
  std::size_t array_size() const;
  /// Element signature of an array: signature() without the leading "a".
  std::string_view element_signature() const { return std::string_view(signature_).substr(1); }

  bool operator==(const Value& other) const = default;

 private:
  using Data = std::variant<std::monostate, bool, std::uint8_t, std::int16_t, std::uint16_t,
                            std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, double,
                            std::string, UnixFd, Bytes, List>;

  template <class T>
  Value(std::string signature, T&& data)
      : signature_(std::move(signature)),
        data_(std::in_place_type<std::decay_t<T>>, std::forward<T>(data)) {}

  std::string signature_;
  Data data_;
};

/// The concatenated signatures of values: the signature of a message body.
std::string SignatureOf(const Value::List& values);

}  // namespace bus
