// What the unit tests of the model (pkg/) build its inputs with.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "bus/value.h"
#include "pkg/api/names.h"
#include "pkg/secret/secret.h"

namespace testing_support {

/// A lookup query, or an item's attributes, as the model takes them.
inline secret::AttributeTable Query(std::vector<std::pair<std::string, std::string>> pairs) {
  return secret::AttributeTable::FromPairs(std::move(pairs));
}

/// A one-byte secret in the session OpenSession hands out.
inline secret::SecretStruct SomeSecret() { return {api::kSessionPath, {}, {'x'}, "text/plain"}; }

/// A secret as its "(oayays)" argument.
inline bus::Value SecretValue(const secret::SecretStruct& s) {
  return bus::Value::Struct({bus::Value::ObjectPath(s.Session),
                             bus::Value::ByteArray({s.Parameters.begin(), s.Parameters.end()}),
                             bus::Value::ByteArray({s.Value.begin(), s.Value.end()}),
                             bus::Value::String(s.ContentType)});
}

}  // namespace testing_support
