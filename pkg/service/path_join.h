#pragma once

#include <string>
#include <string_view>

namespace service {

/// Joins two texts as path components with one "/" and cleans the result
/// lexically: repeated "/" collapse, "." segments go, ".." removes the
/// segment before it, and no trailing "/" remains.
std::string JoinPath(std::string_view a, std::string_view b);

/// The lexical cleaning of JoinPath on its own. "" cleans to ".".
std::string CleanPath(std::string_view path);

}  // namespace service
