// Builders for the arguments the daemon's members take, and readers for the
// values they answer with.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bus/value.h"

namespace testing_support {

using bus::Value;
using Pairs = std::vector<std::pair<std::string, std::string>>;

/// An "a{ss}" table, entries in the order given.
Value Attributes(const Pairs& pairs);

/// An "a{sv}" table; each value is wrapped in its variant here.
Value Properties(const std::vector<std::pair<std::string, Value>>& pairs);

/// CreateItem's properties: the attribute table and a label.
Value ItemProperties(const Value& attributes, const std::string& label = "item");

/// A "(oayays)" secret: session, empty parameters, value, content type.
Value SecretArgument(std::string_view value, const std::string& content_type = "text/plain",
                     const std::string& session = "/");

/// CreateItem's three arguments, with the secret "s3cret".
Value::List CreateItemArgs(const Value& properties, bool replace = false);

/// The strings of an "ao", "as" or "ag" value.
std::vector<std::string> Strings(const Value& array);

}  // namespace testing_support
