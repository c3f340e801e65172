/*
 * Builds named message bodies for checking a D-Bus reader or writer against every value type.
 * Small helpers build dicts and nested containers; EveryTypeCases lists the base cases with them,
 * fills in the one case that needs loops, then derives a second set with each value wrapped in a
 * variant. That order matters, because the derived set is made from the finished base set. Nothing
 * is shared between calls: each one builds its list afresh.
 */
#include "tests/support/wire_oracle/cases.h"

#include <bit>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

namespace wire_oracle {
namespace {

using bus::Value;

Value Bytes(std::string_view text) {
  return Value::ByteArray(Value::Bytes(text.begin(), text.end()));
}

// Gives an array of dict entries, where element is the entry type with its braces, such as "{sv}".
// It is passed in because an empty dict has no entry to take a type from. The entries are taken by
// value so that keys and values can be moved out of them.
Value Dict(std::string element, std::vector<std::pair<Value, Value>> entries) {
  Value::List list;
  for (auto& [k, v] : entries) list.push_back(Value::DictEntry(std::move(k), std::move(v)));
  return Value::Array(std::move(element), std::move(list));
}

// Adds n variant levels around inner; with n = 0 it returns inner unchanged.
Value NestedVariants(int n, Value inner) {
  for (int i = 0; i < n; ++i) inner = Value::Variant(std::move(inner));
  return inner;
}

// n arrays around one int32, each holding one element.
Value NestedArrays(int n) {
  // With n = 2, the first round makes an "ai" value holding 7 and sets element to "ai"; the second
  // wraps that into an "aai" value. The string must grow only after the array is made, since it
  // names the type of what goes inside, not of the array itself.
  Value v = Value::Int32(7);
  std::string element = "i";
  for (int i = 0; i < n; ++i) {
    v = Value::Array(element, {std::move(v)});
    element = "a" + element;
  }
  return v;
}

// Puts a byte in front of every nested struct. Structs and int64 values align to 8, so each byte
// is followed by 7 bytes of padding. With n = 2 the type is "(y(yx))" and the bytes read 1, then
// 0, from the outside in.
Value NestedStructs(int n) {
  Value v = Value::Int64(-1);
  for (int i = 0; i < n; ++i)
    v = Value::Struct({Value::Byte(static_cast<std::uint8_t>(i)), std::move(v)});
  return v;
}

// Copies the bits as they are, which keeps the sign and payload of a NaN that a numeric literal
// could not spell out.
double DoubleFromBits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

}  // namespace

Value::List CreateItemArgs() {
  Value properties = Dict(
      "{sv}",
      {{Value::String("org.freedesktop.Secret.Item.Label"), Value::Variant(Value::String("Mail"))},
       {Value::String("org.freedesktop.Secret.Item.Attributes"),
        Value::Variant(Dict("{ss}", {{Value::String("service"), Value::String("imap")},
                                     {Value::String("user"), Value::String("alice")}}))}});
  // The 7 bytes of "hunter2" start on a 4-byte boundary, so one byte of padding comes before the
  // length of the content type that follows.
  Value secret = Value::Struct({Value::ObjectPath("/org/freedesktop/secrets/session/1"), Bytes(""),
                                Bytes("hunter2"), Value::String("text/plain")});
  return {std::move(properties), std::move(secret), Value::Bool(true)};
}

std::vector<NamedValues> EveryTypeCases() {
  using L = std::numeric_limits<double>;
  // "Nothing" stays empty on purpose, as the message without a body, while "ManyElements" is only
  // a placeholder here and gets its values below. The last case mixes the kinds of nesting up to
  // the total limit: 31 variants, 1 struct and 32 arrays make 64 levels.
  std::vector<NamedValues> cases = {
      {"Nothing", {}},
      {"Bytes", {Value::Byte(0), Value::Byte(255), Value::Byte(0x80)}},
      {"Bools", {Value::Bool(true), Value::Bool(false)}},
      {"Int16", {Value::Int16(-32768), Value::Int16(32767), Value::Int16(0), Value::Int16(-1)}},
      {"Uint16", {Value::Uint16(0), Value::Uint16(65535)}},
      {"Int32",
       {Value::Int32(std::numeric_limits<std::int32_t>::min()),
        Value::Int32(std::numeric_limits<std::int32_t>::max()), Value::Int32(-1)}},
      {"Uint32", {Value::Uint32(0), Value::Uint32(0xffffffff), Value::Uint32(0x01020304)}},
      {"Int64",
       {Value::Int64(std::numeric_limits<std::int64_t>::min()),
        Value::Int64(std::numeric_limits<std::int64_t>::max()), Value::Int64(-2)}},
      {"Uint64",
       {Value::Uint64(0), Value::Uint64(~std::uint64_t{0}), Value::Uint64(0x0102030405060708)}},
      {"Doubles",
       {Value::Double(0.0), Value::Double(-0.0), Value::Double(1.5), Value::Double(L::infinity()),
        Value::Double(-L::infinity()), Value::Double(L::denorm_min()), Value::Double(L::max()),
        Value::Double(L::quiet_NaN()), Value::Double(DoubleFromBits(0xfff8000000000001)),
        Value::Double(DoubleFromBits(0x7ff0000000000001))}},
      {"Strings",
       {Value::String(""), Value::String("hello"),
        Value::String("\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91"),
        Value::String(std::string(1000, 'x'))}},
      {"ObjectPaths",
       {Value::ObjectPath("/"), Value::ObjectPath("/org/freedesktop/secrets/collection/default")}},
      {"Signatures",
       {Value::Signature(""), Value::Signature("a{sv}"), Value::Signature(std::string(255, 'i'))}},
      {"MixedAlignment",
       {Value::Byte(1), Value::Uint64(2), Value::Byte(3), Value::Int16(4), Value::Byte(5),
        Value::Int32(6), Value::Byte(7), Value::Double(8), Value::Byte(9), Value::String("ten"),
        Value::Byte(11), Value::Signature("g"), Value::Bool(true)}},
      {"EmptyArrays",
       {Bytes(""),
        Value::Array("b", {}),
        Value::Array("n", {}),
        Value::Array("q", {}),
        Value::Array("i", {}),
        Value::Array("u", {}),
        Value::Array("x", {}),
        Value::Array("t", {}),
        Value::Array("d", {}),
        Value::Array("s", {}),
        Value::Array("o", {}),
        Value::Array("g", {}),
        Value::Array("v", {}),
        Value::Array("ai", {}),
        Value::Array("ay", {}),
        Value::Array("(i)", {}),
        Value::Array("(yt)", {}),
        Value::Array("{sv}", {}),
        Value::Array("{ss}", {}),
        Value::Array("{ta{sv}}", {})}},
      // Each empty array right after a byte, so that every padding to the
      // first element is there.
      {"EmptyArraysAfterAByte",
       {Value::Byte(1), Value::Array("t", {}), Value::Byte(2), Value::Array("(y)", {}),
        Value::Byte(3), Value::Array("q", {}), Value::Byte(4), Value::Array("{yy}", {}),
        Value::Byte(5), Bytes("")}},
      {"FullArrays",
       {Bytes("\x00\x01\xff"), Value::Array("b", {Value::Bool(true), Value::Bool(false)}),
        Value::Array("n", {Value::Int16(-5), Value::Int16(5)}),
        Value::Array("q", {Value::Uint16(9)}),
        Value::Array("i", {Value::Int32(1), Value::Int32(2), Value::Int32(3)}),
        Value::Array("u", {Value::Uint32(4)}),
        Value::Array("x", {Value::Int64(-9), Value::Int64(9)}),
        Value::Array("t", {Value::Uint64(10)}), Value::Array("d", {Value::Double(0.25)}),
        Value::StringArray({"a", "", "ccc"}), Value::ObjectPathArray({"/a", "/b/c"}),
        Value::Array("g", {Value::Signature("ii"), Value::Signature("")}),
        Value::Array("v", {Value::Variant(Value::Byte(1)), Value::Variant(Value::String("s"))}),
        Value::Array("ai", {Value::Array("i", {Value::Int32(1)}), Value::Array("i", {}),
                            Value::Array("i", {Value::Int32(2), Value::Int32(3)})}),
        Value::Array("ay", {Bytes("ab"), Bytes(""), Bytes("c")}),
        Value::Array("(yt)", {Value::Struct({Value::Byte(1), Value::Uint64(2)}),
                              Value::Struct({Value::Byte(3), Value::Uint64(4)})})}},
      {"Dicts",
       {Dict("{sv}", {{Value::String("a"), Value::Variant(Value::Int32(1))},
                      {Value::String("b"), Value::Variant(Value::StringArray({"x"}))}}),
        Dict("{ss}", {{Value::String("k"), Value::String("v")}}),
        Dict("{ys}", {{Value::Byte(1), Value::String("one")}}),
        Dict("{bs}", {{Value::Bool(true), Value::String("yes")}}),
        Dict("{ds}", {{Value::Double(2.5), Value::String("x")}}),
        Dict("{ta{sv}}", {{Value::Uint64(1), Dict("{sv}", {})}}),
        Dict("{oa{sa{sv}}}",
             {{Value::ObjectPath("/o"),
               Dict("{sa{sv}}", {{Value::String("org.example.I"),
                                  Dict("{sv}", {{Value::String("P"),
                                                 Value::Variant(Value::Bool(false))}})}})}}),
        Dict("{gv}", {{Value::Signature("a{sv}"), Value::Variant(Dict("{sv}", {}))}})}},
      {"CreateItem", CreateItemArgs()},
      {"SecretStruct",
       {Value::Struct({Value::ObjectPath("/s"), Bytes("iv"),
                       Bytes(std::string("\x00secret\xff", 8)),
                       Value::String("application/octet-stream")})}},
      {"NestedStructs",
       {Value::Struct(
           {Value::Struct({Value::Int32(1),
                           Value::Struct({Value::String("s"), Value::Struct({Value::Byte(2)})})}),
            Value::Int64(3)})}},
      {"VariantInVariant",
       {NestedVariants(3, Value::Int32(5)), NestedVariants(2, Dict("{sv}", {}))}},
      {"ByteArraysAtOddOffsets",
       {Value::Byte(1), Bytes("abc"), Value::Byte(2), Bytes(""), Bytes("d")}},
      {"LargeByteArray", {Bytes(std::string(1 << 20, 's'))}},
      {"ManyElements", {}},
      // libdbus counts 64 levels as the most: 64 variants, 32 arrays, and
      // 32 structs, each at the limit.
      {"DeepestVariants", {NestedVariants(64, Value::Int32(1))}},
      {"DeepestArrays", {NestedArrays(32)}},
      {"DeepestStructs", {NestedStructs(32)}},
      {"ArraysInStructsInVariants", {NestedVariants(31, Value::Struct({NestedArrays(32)}))}},
  };
  // Must run before the wrapping loop, which skips cases without values and would otherwise leave
  // "ManyElements" out.
  for (NamedValues& c : cases) {
    if (c.name != "ManyElements") continue;
    Value::List ints;
    // The largest product is 9999 * 7919 = 79182081, well inside an int32. The array takes 40000
    // bytes.
    for (int i = 0; i < 10000; ++i) ints.push_back(Value::Int32(i * 7919));
    c.values.push_back(Value::Array("i", std::move(ints)));
    Value::List strings;
    // The strings are one to three digits long, so the padding between them varies: "5" takes 4 +
    // 1 + 1 = 6 bytes and needs 2 more, "50" needs 1, and "500" none.
    for (int i = 0; i < 1000; ++i) strings.push_back(Value::String(std::to_string(i)));
    c.values.push_back(Value::Array("s", std::move(strings)));
  }
  // Every value alone in a variant, too: its alignment then counts from
  // just after the variant's signature.
  std::vector<NamedValues> in_variants;
  for (const NamedValues& c : cases) {
    // One more variant would take "DeepestVariants" and the mixed case from 64 levels to 65, past
    // the limit. The prefix test leaves out the deepest arrays and structs as well. A new case at
    // the total limit must be excluded here too.
    if (c.values.empty() || c.name.starts_with("Deepest") ||
        c.name == "ArraysInStructsInVariants") {
      continue;
    }
    Value::List wrapped;
    // Each value gets its own variant, so "Bools" with two values becomes "BoolsInVariants" with
    // two variants.
    for (const Value& v : c.values) wrapped.push_back(Value::Variant(v));
    in_variants.push_back({c.name + "InVariants", std::move(wrapped)});
  }
  // Added only after the loop, because growing cases while iterating over it would invalidate the
  // loop's iterators and the reference c.
  cases.insert(cases.end(), in_variants.begin(), in_variants.end());
  return cases;
}

}  // namespace wire_oracle
