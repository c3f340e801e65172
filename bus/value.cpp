/*
 * Builds the container values and derives each signature from the parts, so that signature and
 * content agree from the start. Arrays are the exception: the caller names the element signature,
 * which is what lets an empty array keep its type.
 */
#include "bus/value.h"

namespace bus {

// A negative fd makes an empty holder, the same as a default UnixFd, and get() returns -1.
UnixFd::UnixFd(int fd) : fd_(fd < 0 ? nullptr : std::make_shared<const util::UniqueFd>(fd)) {}

Value Value::Array(const std::string& element_signature, List elements) {
  if (element_signature == "y") {
    Bytes bytes;
    bytes.reserve(elements.size());
    // An element that is not a byte makes as_byte throw std::bad_variant_access.
    for (const Value& e : elements) bytes.push_back(e.as_byte());
    return ByteArray(std::move(bytes));
  }
  return Value("a" + element_signature, std::move(elements));
}

Value Value::Struct(List fields) {
  std::string sig = "(";
  for (const Value& f : fields) sig += f.signature();
  sig += ')';
  return Value(std::move(sig), std::move(fields));
}

Value Value::DictEntry(Value key, Value value) {
  // Must come before the moves below, which empty key and value.
  std::string sig = "{" + key.signature() + value.signature() + "}";
  List kv;
  kv.reserve(2);
  kv.push_back(std::move(key));
  kv.push_back(std::move(value));
  return Value(std::move(sig), std::move(kv));
}

Value Value::Variant(Value inner) {
  List one;
  one.push_back(std::move(inner));
  return Value("v", std::move(one));
}

Value Value::StringArray(const std::vector<std::string>& v) {
  List elements;
  elements.reserve(v.size());
  for (const std::string& s : v) elements.push_back(String(s));
  return Array("s", std::move(elements));
}

Value Value::ObjectPathArray(const std::vector<std::string>& v) {
  List elements;
  elements.reserve(v.size());
  for (const std::string& s : v) elements.push_back(ObjectPath(s));
  return Array("o", std::move(elements));
}

std::size_t Value::array_size() const {
  // An "ay" holds Bytes, not a List, so children() would throw for it.
  if (const Bytes* b = std::get_if<Bytes>(&data_)) return b->size();
  return children().size();
}

std::string SignatureOf(const Value::List& values) {
  std::string sig;
  for (const Value& v : values) sig += v.signature();
  return sig;
}

}  // namespace bus
