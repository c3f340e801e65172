// Message bodies that cover every type, nesting and corner of alignment:
// shared by the reader and writer tests and the fuzz seed generator.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "bus/value.h"

namespace wire_oracle {

struct NamedValues {
  std::string name;
  bus::Value::List values;
};
/// For gtest: a case prints as its name.
inline void PrintTo(const NamedValues& c, std::ostream* os) { *os << c.name; }

/// Bodies of every type (fds aside), each also as the only value of a
/// variant, with empty and full arrays of every kind, integer extremes,
/// doubles (NaNs included), and nesting to the limits.
std::vector<NamedValues> EveryTypeCases();

/// A CreateItem call's arguments, "a{sv}(oayays)b": a label, two
/// attributes, a 7-byte secret.
bus::Value::List CreateItemArgs();

}  // namespace wire_oracle
