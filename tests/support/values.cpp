/*
 * Builds bus values from plain strings and pairs, and turns string arrays back into a vector. The
 * table builders feed one another: ItemProperties wraps an attribute table through Properties, and
 * CreateItemArgs puts such a table beside a secret.
 */
#include "tests/support/values.h"

#include "pkg/api/names.h"

namespace testing_support {

Value Attributes(const Pairs& pairs) {
  Value::List entries;
  for (const auto& [k, v] : pairs) {
    entries.push_back(Value::DictEntry(Value::String(k), Value::String(v)));
  }
  // The element type is spelled out rather than taken from the entries, so an empty pairs list
  // still gives a typed, empty table.
  return Value::Array("{ss}", std::move(entries));
}

Value Properties(const std::vector<std::pair<std::string, Value>>& pairs) {
  Value::List entries;
  for (const auto& [k, v] : pairs) {
    entries.push_back(Value::DictEntry(Value::String(k), Value::Variant(v)));
  }
  return Value::Array("{sv}", std::move(entries));
}

Value ItemProperties(const Value& attributes, const std::string& label) {
  return Properties(
      {{api::kAttributesProperty, attributes}, {api::kLabelProperty, Value::String(label)}});
}

Value SecretArgument(std::string_view value, const std::string& content_type,
                     const std::string& session) {
  // The field order is the "(oayays)" signature itself, so reordering the fields changes the type.
  return Value::Struct({Value::ObjectPath(session), Value::ByteArray({}),
                        Value::ByteArray(Value::Bytes(value.begin(), value.end())),
                        Value::String(content_type)});
}

Value::List CreateItemArgs(const Value& properties, bool replace) {
  return {properties, SecretArgument("s3cret"), Value::Bool(replace)};
}

std::vector<std::string> Strings(const Value& array) {
  std::vector<std::string> out;
  for (const Value& v : array.children()) out.push_back(v.as_string());
  return out;
}

}  // namespace testing_support
