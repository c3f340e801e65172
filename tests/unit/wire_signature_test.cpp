// Walking signatures: alignment, the length of one complete type, and the
// type classes, against libdbus's own answers where it has them.
#include "bus/wire/signature.h"

#include <dbus/dbus.h>

#include <string>

#include <gtest/gtest.h>

namespace bus::wire {
namespace {

TEST(WireSignature, AlignmentOfEveryType) {
  struct Case {
    char code;
    std::size_t alignment;
  };
  const Case cases[] = {
      {'y', 1}, {'b', 4}, {'n', 2}, {'q', 2}, {'i', 4}, {'u', 4}, {'x', 8}, {'t', 8}, {'d', 8},
      {'h', 4}, {'s', 4}, {'o', 4}, {'g', 1}, {'v', 1}, {'a', 4}, {'(', 8}, {'{', 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.code));
    EXPECT_EQ(AlignmentOf(c.code), c.alignment);
  }
}

TEST(WireSignature, TypeClassesMatchLibdbus) {
  for (char c : std::string("ybnqiuxtdhsogva(){}rem*?@&^z")) {
    SCOPED_TRACE(std::string(1, c));
    // libdbus names structs 'r' and dict entries 'e' in its own type tests.
    const int code = c == '(' ? DBUS_TYPE_STRUCT : c == '{' ? DBUS_TYPE_DICT_ENTRY : c;
    const bool known = dbus_type_is_valid(code) && c != 'r' && c != 'e';
    EXPECT_EQ(IsBasicType(c), known && dbus_type_is_basic(code));
    EXPECT_EQ(IsFixedType(c), known && dbus_type_is_fixed(code));
  }
}

TEST(WireSignature, CompleteTypeLength) {
  struct Case {
    std::string signature;
    std::size_t length;
  };
  const Case cases[] = {
      {"i", 1},
      {"ii", 1},
      {"v", 1},
      {"ai", 2},
      {"aai(", 3},
      {"a{sv}i", 5},
      {"(oayays)b", 8},
      {"((i)(s))x", 8},
      {"a{s(ii)}", 8},
      {"", 0},
      {"a", 0},
      {"(", 0},
      {"(ii", 0},
      {")", 0},
      {"()", 0},
      {"{ss}", 0},
      {"a{vs}", 0},
      {"a{sss}", 0},
      {"z", 0},
      {std::string(33, 'a') + "i", 0},
      {std::string(32, 'a') + "i", 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature);
    EXPECT_EQ(CompleteTypeLength(c.signature), c.length);
  }
}

}  // namespace
}  // namespace bus::wire
