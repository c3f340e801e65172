// The test printer (tests/support/printers.h): what every test shows of a
// value. It must never show a byte array's content, and must never show two
// different values alike where a test compares them as text.
#include "tests/support/printers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace testing_support {
namespace {

using bus::Value;

// Copies the text one char to one byte, with no terminator added, so the array's length equals the
// string's size.
Value::Bytes BytesOf(const std::string& text) { return Value::Bytes(text.begin(), text.end()); }

TEST(Printer, ByteArraysShowTheirLengthAndNeverTheirBytes) {
  // Eight printable characters plus the bytes 0x01 and 0xff make ten, which is the length the
  // check for "ay<10 bytes>" relies on. Change the literal and that number must change too.
  const std::string secret = "hunter2-\x01\xff";
  const Value bytes = Value::ByteArray(BytesOf(secret));
  // Buries the same byte array under a struct, a variant, a dict entry and an array, next to an
  // empty one, so the rule is checked at depth and not just for a top-level value.
  const Value nested = Value::Array(
      "{sv}",
      {Value::DictEntry(Value::String("k"),
                        Value::Variant(Value::Struct({Value::ObjectPath("/s"), Value::ByteArray({}),
                                                      bytes, Value::String("text/plain")})))});
  const Value::List list = {nested, Value::Array("ay", {bytes, bytes})};
  // Each of these texts contains the array at least once, so the length must show up in every one
  // of them, whether ToText or gtest's own printer made it.
  for (const std::string& text :
       {ToText(bytes), ToText(nested), ToText(list), ToText(bus::Result<Value::List>(list)),
        ::testing::PrintToString(bytes), ::testing::PrintToString(list)}) {
    SCOPED_TRACE(text);
    EXPECT_NE(text.find("ay<10 bytes>"), std::string::npos);
    // The letter h is 104 in decimal and 0x68 in hex, so these pieces would reveal the content
    // printed as text, as numbers or as escapes. Nothing else in the values prints any of them.
    for (const std::string& piece :
         {std::string("hunter"), std::string("104"), std::string("0x68"), std::string("\\x68")}) {
      EXPECT_EQ(text.find(piece), std::string::npos) << piece;
    }
  }
}

TEST(Printer, GtestPrintsValuesAndRepliesWithIt) {
  const Value v = Value::Struct({Value::Int32(-1), Value::String("x")});
  // PrintToString is what gtest uses in failure messages. Equality with ToText shows that values,
  // replies and bare errors reach this printer and not gtest's raw fallback.
  EXPECT_EQ(::testing::PrintToString(v), ToText(v));
  const bus::Result<Value::List> error = bus::BusError::Failed("nope");
  EXPECT_EQ(::testing::PrintToString(error), ToText(error));
  EXPECT_EQ(::testing::PrintToString(bus::BusError::Failed("nope")),
            ToText(bus::BusError::Failed("nope")));
}

// Tests compare replies as text only for failure messages, but a message
// that shows two different values alike misleads: each of these prints
// differently from every other.
TEST(Printer, DifferentValuesPrintDifferently) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Neighbours are chosen to collide under a careless printer: the same 1 in each number type, a
  // real newline against a backslash and an n, a path against an equal string, and empty arrays
  // that differ only in element type.
  const std::vector<Value> values = {
      Value::Byte(1),
      Value::Bool(true),
      Value::Int16(1),
      Value::Uint16(1),
      Value::Int32(1),
      Value::Uint32(1),
      Value::Int64(1),
      Value::Uint64(1),
      Value::Double(1),
      Value::Double(0.1),
      Value::Double(0.1 + 0.2),
      Value::Double(nan),
      Value::Double(-nan),
      Value::Double(std::numeric_limits<double>::infinity()),
      Value::String("1"),
      Value::String("a\nb"),
      Value::String("a\\nb"),
      Value::String("a\"b"),
      Value::String(std::string("a\0b", 3)),
      Value::String("\xc3\xa9"),
      Value::ObjectPath("/1"),
      Value::String("/1"),
      Value::Signature("i"),
      Value::String("i"),
      Value::Variant(Value::Int32(1)),
      Value::Variant(Value::Variant(Value::Int32(1))),
      Value::Struct({Value::Int32(1)}),
      Value::Struct({Value::Int32(1), Value::Int32(2)}),
      Value::Array("i", {}),
      Value::Array("u", {}),
      Value::Array("i", {Value::Int32(1)}),
      Value::Array("i", {Value::Int32(1), Value::Int32(2)}),
      Value::Array("ai", {Value::Array("i", {Value::Int32(1)})}),
      Value::StringArray({"a", "b"}),
      Value::StringArray({"a, s\"b"}),
      Value::Array("{ss}", {}),
      Value::Array("{sv}", {}),
      Value::Array("{ss}", {Value::DictEntry(Value::String("k"), Value::String("v"))}),
      Value::ByteArray({}),
      Value::ByteArray({1}),
      Value(),
  };
  std::set<std::string> seen;
  for (const Value& v : values) {
    // The insert reports false when the text is already in the set, so every value is compared
    // with all those before it, which covers each pair once.
    EXPECT_TRUE(seen.insert(ToText(v)).second) << "printed alike: " << ToText(v);
  }
}

TEST(Printer, RepliesShowTheirValuesOrTheirError) {
  EXPECT_EQ(ToText(bus::Result<Value::List>(Value::List{})), "reply ()");
  EXPECT_EQ(ToText(bus::Result<Value::List>(Value::List{Value::Int32(7), Value::String("x")})),
            "reply (i:7, s\"x\")");
  // Quotes inside the message come out escaped, so the end of the quoted text stays unambiguous.
  EXPECT_EQ(ToText(bus::Result<Value::List>(bus::BusError::Failed("no \"such\""))),
            "error org.freedesktop.DBus.Error.Failed \"no \\\"such\\\"\"");
}

}  // namespace
}  // namespace testing_support
