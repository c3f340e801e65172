// CheckBodySize against libdbus's own layout: the limits are found by
// marshalling a small version of each body, so every alignment rule the
// sizer applies is checked at the exact byte where a limit is crossed.
#include "bus/wire_size.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bus/loopback.h"

namespace bus {
namespace {

template <class Case>
std::string NameOf(const ::testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

// The body length field of the marshalled call carrying body.
std::size_t WireBodyLength(const Value::List& body) {
  Result<std::string> bytes = MarshalMethodCall({"", "/", "", "M", body, false}, 1);
  EXPECT_TRUE(bytes.ok()) << bytes.error().message;
  if (!bytes.ok() || bytes->size() < 16) return 0;
  const std::string_view b = *bytes;
  const bool little = b[0] == 'l';
  std::uint32_t len = 0;
  for (int i = 0; i < 4; ++i) {
    len = len << 8 | static_cast<std::uint8_t>(b[4 + (little ? 3 - i : i)]);
  }
  return len;
}

Value Entry(Value k, Value v) { return Value::DictEntry(std::move(k), std::move(v)); }

// A body of lead values, then one array whose last element carries an "ay"
// of any size, so its size grows byte by byte.
struct ArrayCase {
  const char* name;
  Value::List lead;
  std::string element;
  Value::List first_elements;
  Value (*last)(Value::Bytes);
};

const ArrayCase kArrayCases[] = {
    {"VariantsOfEveryAlignment",
     {},
     "v",
     {Value::Variant(Value::Byte(1)), Value::Variant(Value::Int16(-2)),
      Value::Variant(Value::Double(0.5)), Value::Variant(Value::String("abc")),
      Value::Variant(Value::Signature("a{sv}")),
      Value::Variant(Value::Struct({Value::Byte(1), Value::Int64(5)})),
      Value::Variant(
          Value::Array("{sv}", {Entry(Value::String("k"), Value::Variant(Value::Uint16(3)))})),
      Value::Variant(Value::Bool(true))},
     [](Value::Bytes b) { return Value::Variant(Value::ByteArray(std::move(b))); }},
    // Padding between the length and the first struct is not part of the array.
    {"StructsRightAfterTheLength",
     {},
     "(yay)",
     {Value::Struct({Value::Byte(1), Value::ByteArray({1, 2, 3})}),
      Value::Struct({Value::Byte(2), Value::ByteArray({})})},
     [](Value::Bytes b) {
       return Value::Struct({Value::Byte(9), Value::ByteArray(std::move(b))});
     }},
    {"StructsOfTextsAfterAByte",
     {Value::Byte(1)},
     "(sgay)",
     {Value::Struct({Value::String("ab"), Value::Signature("ai"), Value::ByteArray({7})})},
     [](Value::Bytes b) {
       return Value::Struct(
           {Value::String(""), Value::Signature(""), Value::ByteArray(std::move(b))});
     }},
    {"ByteArraysAfterUnalignedLead",
     {Value::Uint16(1), Value::Byte(2)},
     "ay",
     {Value::ByteArray({1}), Value::ByteArray({}), Value::ByteArray({1, 2, 3, 4, 5})},
     [](Value::Bytes b) { return Value::ByteArray(std::move(b)); }},
    {"DictOfInt64Keys",
     {Value::Int64(1), Value::Byte(1)},
     "{xay}",
     {Entry(Value::Int64(1), Value::ByteArray({}))},
     [](Value::Bytes b) { return Entry(Value::Int64(2), Value::ByteArray(std::move(b))); }},
};

void PrintTo(const ArrayCase& c, std::ostream* os) { *os << c.name; }

Value::List ArrayBody(const ArrayCase& c, bool with_elements, std::size_t last_bytes) {
  Value::List elements;
  if (with_elements) {
    elements = c.first_elements;
    elements.push_back(c.last(Value::Bytes(last_bytes, 0x33)));
  }
  Value::List body = c.lead;
  body.push_back(Value::Array(c.element, std::move(elements)));
  return body;
}

class ArrayLimit : public ::testing::TestWithParam<ArrayCase> {};

TEST_P(ArrayLimit, AcceptsExactly64MiBOfElementsAndRefusesOneByteMore) {
  const ArrayCase& c = GetParam();
  // The array is last, so the empty one ends where its elements would start.
  const std::size_t start = WireBodyLength(ArrayBody(c, false, 0));
  const std::size_t small = WireBodyLength(ArrayBody(c, true, 0));
  ASSERT_GT(small, start);
  const std::size_t fill = kMaxArrayBytes - (small - start);

  EXPECT_EQ(CheckBodySize(ArrayBody(c, true, fill)), "");
  EXPECT_NE(CheckBodySize(ArrayBody(c, true, fill + 1)), "");
}

INSTANTIATE_TEST_SUITE_P(Layouts, ArrayLimit, ::testing::ValuesIn(kArrayCases), NameOf<ArrayCase>);

// A body of lead values, then two "ay": one of 64 MiB, and one that brings
// the body to the limit a reply's body may reach.
struct MessageCase {
  const char* name;
  Value::List lead;
};

const MessageCase kMessageCases[] = {
    {"NoLead", {}},
    {"AfterAByte", {Value::Byte(1)}},
    {"AfterStructAndVariant",
     {Value::Struct({Value::Byte(1), Value::Int64(2)}), Value::Variant(Value::Signature("g"))}},
    {"AfterDictBoolAndUint16",
     {Value::Array("{sv}", {Entry(Value::String("k"), Value::Variant(Value::Double(1)))}),
      Value::Bool(true), Value::Uint16(7)}},
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

Value::List MessageBody(const MessageCase& c, std::size_t first, std::size_t second) {
  Value::List body = c.lead;
  body.push_back(Value::ByteArray(Value::Bytes(first, 0x44)));
  body.push_back(Value::ByteArray(Value::Bytes(second, 0x55)));
  return body;
}

class MessageLimit : public ::testing::TestWithParam<MessageCase> {};

TEST_P(MessageLimit, AcceptsABodyReachingTheLimitAndRefusesOneByteMore) {
  const MessageCase& c = GetParam();
  // 64 MiB is a multiple of 4, so the second array starts where it would
  // after an empty first one, shifted by exactly 64 MiB.
  const std::size_t base = WireBodyLength(MessageBody(c, 0, 0));
  ASSERT_GT(base, 0u);
  const std::size_t limit = kMaxMessageBytes - kHeaderAllowance;
  const std::size_t second = limit - base - kMaxArrayBytes;
  ASSERT_LE(second, kMaxArrayBytes);

  EXPECT_EQ(CheckBodySize(MessageBody(c, kMaxArrayBytes, second)), "");
  EXPECT_NE(CheckBodySize(MessageBody(c, kMaxArrayBytes, second + 1)), "");
}

INSTANTIATE_TEST_SUITE_P(Layouts, MessageLimit, ::testing::ValuesIn(kMessageCases),
                         NameOf<MessageCase>);

}  // namespace
}  // namespace bus
