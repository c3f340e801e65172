// tests/support/libdbus/marshal: values through real libdbus messages. Every
// complete type keeps its signature and value, also on the daemon's own path
// from a call to its reply, and values that cannot form a valid message are
// refused (AppendArgs) before libdbus sees them.
#include "bus/value.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bus/dispatch/object_table.h"
#include "tests/support/cases.h"
#include "tests/support/libdbus/message.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/members.h"
#include "tests/support/printers.h"
#include "tests/support/wire_oracle/oracle.h"

namespace bus {
namespace {

using libdbus::MarshalMethodCall;
using libdbus::ReadReplyBytes;
using libdbus::RoundTrip;
using loopback::AnswerWireMessage;
using loopback::ValueMember;
using loopback::WireAnswer;

Value Entry(Value key, Value value) { return Value::DictEntry(std::move(key), std::move(value)); }

// Wraps v in the given number of variants; 0 returns it as it is. From one layer on the signature
// is just "v", so the depth shows only in the value itself and not in the body signature.
Value Nest(Value v, int variants) {
  for (int i = 0; i < variants; ++i) v = Value::Variant(std::move(v));
  return v;
}

// Each layer adds a pair of parentheses to the signature: NestStructs(Value::Byte(2), 3) has the
// signature "(((y)))".
Value NestStructs(Value v, int depth) {
  for (int i = 0; i < depth; ++i) v = Value::Struct({std::move(v)});
  return v;
}

// Makes one-element arrays inside each other. From Int32(1) with depth 2, the signature goes from
// "i" to "ai" to "aai".
Value NestArrays(Value v, int depth) {
  for (int i = 0; i < depth; ++i) {
    // Taken before the next statement moves v away, because Value::Array needs the element's
    // signature and a moved-from v can no longer be relied on to give it.
    std::string element = v.signature();
    v = Value::Array(element, {std::move(v)});
  }
  return v;
}

// The i / 251 term keeps the pattern from repeating every 256 bytes, so a block copied from the
// wrong offset shows up. Byte 0 is 0 and byte 1 is 7, but byte 256 is 1792 + 1, which is 1 after
// the cast and not 0 again.
Value::Bytes Pattern(std::size_t n) {
  Value::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

// Each element is used as one argument of its own, adding one "i" to the body signature. So n is
// also the signature's length: 255 is the most D-Bus allows, and the refusal table tries 256.
Value::List Int32s(int n) {
  Value::List l;
  for (int i = 0; i < n; ++i) l.push_back(Value::Int32(i));
  return l;
}

// The secret struct: session, parameters, value, content type.
Value Secret(const std::string& session, Value::Bytes value) {
  // The signature is (oayays). Only the session and the secret bytes vary between cases; a bad
  // session path therefore tests a path buried in a struct.
  return Value::Struct({Value::ObjectPath(session), Value::ByteArray({1, 2}),
                        Value::ByteArray(std::move(value)), Value::String("text/plain")});
}

int OpenDevNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Cases are built on demand, so large ones hold memory only while they run.
struct Case {
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture anything. Each call
  // builds a new list, and the two tests that use a case share no values.
  Value::List (*make)();
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it, it
// would dump the raw bytes of the struct, which are pointers.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Each entry is one message body, and its list may hold several arguments of different types. Both
// ValueRoundTrip tests compare with EXPECT_EQ, so values that come back equivalent but not equal,
// such as file descriptors, need a test of their own.
const Case kRoundTripCases[] = {
    {"Bytes",
     [] {
       return Value::List{Value::Byte(0), Value::Byte(0x7f), Value::Byte(0xff)};
     }},
    {"Bools",
     [] {
       return Value::List{Value::Bool(true), Value::Bool(false)};
     }},
    {"Int16s",
     [] {
       return Value::List{Value::Int16(-32768), Value::Int16(-1), Value::Int16(32767)};
     }},
    {"Uint16s",
     [] {
       return Value::List{Value::Uint16(0), Value::Uint16(65535)};
     }},
    {"Int32s",
     [] {
       return Value::List{Value::Int32(std::numeric_limits<std::int32_t>::min()), Value::Int32(-1),
                          Value::Int32(std::numeric_limits<std::int32_t>::max())};
     }},
    {"Uint32s",
     [] {
       return Value::List{Value::Uint32(0), Value::Uint32(0xffffffffu)};
     }},
    {"Int64s",
     [] {
       return Value::List{Value::Int64(kI64Min), Value::Int64(-1), Value::Int64(kI64Max)};
     }},
    {"Uint64s",
     [] {
       return Value::List{Value::Uint64(0), Value::Uint64(~std::uint64_t{0})};
     }},
    {"Doubles",
     [] {
       // The magnitude of -1e308 is beyond the range of float and denorm_min is far below it, so a
       // detour through float would change both.
       return Value::List{Value::Double(0.0),
                          Value::Double(1.5),
                          Value::Double(-1e308),
                          Value::Double(std::numeric_limits<double>::denorm_min()),
                          Value::Double(std::numeric_limits<double>::infinity()),
                          Value::Double(-std::numeric_limits<double>::infinity())};
     }},
    {"Strings",
     [] {
       // The non-ASCII characters take two, three and four bytes in UTF-8, which covers each
       // multi-byte length.
       return Value::List{Value::String(""), Value::String("h\xc3\xa9llo \xe2\x9c\x93"),
                          Value::String("\xf0\x9f\x98\x80"),
                          Value::String(std::string(100000, 'x'))};
     }},
    {"ObjectPaths",
     [] {
       // The root "/" is the one valid path that ends in a slash.
       return Value::List{Value::ObjectPath("/"), Value::ObjectPath("/a"),
                          Value::ObjectPath("/org/freedesktop/secrets/collection/login"),
                          Value::ObjectPath("/a_b/C9")};
     }},
    {"Signatures",
     [] {
       // A signature value may hold no type at all or several in a row, such as "ii". An array's
       // element signature, by contrast, must be exactly one complete type.
       return Value::List{Value::Signature(""), Value::Signature("a{sv}"),
                          Value::Signature("(oayays)"), Value::Signature("ii"),
                          Value::Signature("aa{ss}v")};
     }},
    {"ByteArrayEmpty", [] { return Value::List{Value::ByteArray({})}; }},
    {"ByteArrayEveryByte", [] { return Value::List{Value::ByteArray(Pattern(256))}; }},
    {"ByteArrayOneMiB", [] { return Value::List{Value::ByteArray(Pattern(1 << 20))}; }},
    {"ByteArrayAtArrayLimit", [] { return Value::List{Value::ByteArray(Pattern(64 << 20))}; }},
    {"ArraysOfEveryBasicType",
     [] {
       // The first argument is the element's signature, and each element must have that type.
       // Bytes are left to the ByteArray cases and descriptors to ValueRoundTripFds.
       return Value::List{
           Value::Array("b", {Value::Bool(true), Value::Bool(false)}),
           Value::Array("n", {Value::Int16(-5), Value::Int16(7)}),
           Value::Array("q", {Value::Uint16(9)}),
           Value::Array("i", {Value::Int32(-1), Value::Int32(2), Value::Int32(3)}),
           Value::Array("u", {Value::Uint32(4)}),
           Value::Array("x", {Value::Int64(kI64Min), Value::Int64(kI64Max)}),
           Value::Array("t", {Value::Uint64(8)}),
           Value::Array("d", {Value::Double(0.25), Value::Double(-3)}),
           Value::StringArray({"a", "", "c"}),
           Value::ObjectPathArray({"/", "/x/y"}),
           Value::Array("g", {Value::Signature("a{sv}"), Value::Signature("")}),
       };
     }},
    {"EmptyArraysOfEveryType",
     [] {
       Value::List l;
       // With no elements to look at, the type can only come from the signature given here, and it
       // must survive the trip: "{sv}" has to come back as a{sv}. An empty "h" array carries no
       // descriptor, so it can be compared like the rest.
       for (const char* element : {"b", "n", "q", "i", "u", "x", "t", "d", "s", "o", "g", "h", "v",
                                   "{sv}", "a{ss}", "(oayays)", "ay", "aai", "(i(sv))"}) {
         l.push_back(Value::Array(element, {}));
       }
       return l;
     }},
    {"DictsWithEveryBasicKeyType",
     [] {
       // D-Bus has no separate dict type: a dict is an array whose element signature is in braces,
       // and its key must be a basic type. Descriptor keys are tried in ValueRoundTripFds.
       return Value::List{
           Value::Array("{ys}", {Entry(Value::Byte(1), Value::String("a")),
                                 Entry(Value::Byte(2), Value::String("b"))}),
           Value::Array("{bs}", {Entry(Value::Bool(false), Value::String("f"))}),
           Value::Array("{ns}", {Entry(Value::Int16(-3), Value::String("n"))}),
           Value::Array("{qs}", {Entry(Value::Uint16(3), Value::String("q"))}),
           Value::Array("{is}", {Entry(Value::Int32(-4), Value::String("i"))}),
           Value::Array("{us}", {Entry(Value::Uint32(4), Value::String("u"))}),
           Value::Array("{xs}", {Entry(Value::Int64(-5), Value::String("x"))}),
           Value::Array("{ts}", {Entry(Value::Uint64(5), Value::String("t"))}),
           Value::Array("{ds}", {Entry(Value::Double(0.5), Value::String("d"))}),
           Value::Array("{ss}", {Entry(Value::String("k1"), Value::String("v1")),
                                 Entry(Value::String("k2"), Value::String(""))}),
           Value::Array("{os}", {Entry(Value::ObjectPath("/p"), Value::String("o"))}),
           Value::Array("{gs}", {Entry(Value::Signature("a{sv}"), Value::String("g"))}),
       };
     }},
    {"NestedStructs",
     [] {
       // The signatures build up from the inside: inner is (day), middle is (s(day)b), and the
       // whole argument is (y(s(day)b)a(ii)x).
       Value inner = Value::Struct({Value::Double(2.5), Value::ByteArray({9, 8, 7})});
       Value middle = Value::Struct({Value::String("m"), inner, Value::Bool(true)});
       return Value::List{
           Value::Struct({Value::Byte(1), middle,
                          Value::Array("(ii)", {Value::Struct({Value::Int32(1), Value::Int32(2)}),
                                                Value::Struct({Value::Int32(3), Value::Int32(4)})}),
                          Value::Int64(-9)})};
     }},
    {"VariantsInVariants",
     [] {
       // In the dict, the outermost of the three variants around the byte is the "v" that {sv}
       // asks for; the other two are content. Every layer must come back, since a variant holding
       // a variant is not the same value as one holding the inner value directly.
       return Value::List{
           Nest(Value::Int32(7), 1), Nest(Value::String("deep"), 5),
           Nest(Value::Array("{sv}", {Entry(Value::String("k"), Nest(Value::Byte(1), 3))}), 4),
           Value::Struct({Nest(Value::ObjectPath("/v"), 2), Nest(Value::ByteArray({}), 2)})};
     }},
    {"SecretStructs",
     [] {
       // The dict maps item paths to secret structs, once with an empty secret and once with 4096
       // bytes, so that entries of very different length follow each other in one array.
       return Value::List{
           Secret("/org/freedesktop/secrets/session/s1", Pattern(33)),
           Value::Array("{o(oayays)}",
                        {Entry(Value::ObjectPath("/i/1"), Secret("/s/1", {})),
                         Entry(Value::ObjectPath("/i/2"), Secret("/s/1", Pattern(4096)))})};
     }},
    {"PropertiesHoldingEveryKindOfVariant",
     [] {
       // The signature is a{sv} whatever the variants hold, so comparing signatures cannot notice
       // a changed inner type here; only comparing the values can. "noattrs" checks that an empty
       // dict keeps its type inside a variant, and "boxed" that a double variant is not collapsed
       // into one.
       return Value::List{Value::Array(
           "{sv}", {Entry(Value::String("attrs"),
                          Value::Variant(Value::Array(
                              "{ss}", {Entry(Value::String("user"), Value::String("alice"))}))),
                    Entry(Value::String("noattrs"), Value::Variant(Value::Array("{ss}", {}))),
                    Entry(Value::String("list"), Value::Variant(Value::StringArray({"a", "b"}))),
                    Entry(Value::String("items"), Value::Variant(Value::ObjectPathArray({"/i/1"}))),
                    Entry(Value::String("pair"),
                          Value::Variant(Value::Struct({Value::Int32(1), Value::Int32(-1)}))),
                    Entry(Value::String("boxed"), Value::Variant(Value::Variant(Value::Uint64(3)))),
                    Entry(Value::String("label"), Value::Variant(Value::String("Login")))})};
     }},
    {"MixedAlignmentsInOneBody",
     [] {
       // Padding differs before almost every argument. In the body, the first byte is at offset 0,
       // the Int64 at 8, the next byte at 16, the struct at 24, the Uint16 at 26, and the
       // variant's signature at 28 with its double at 32. A missed alignment would shift all that
       // follows.
       return Value::List{Value::Byte(1),          Value::Int64(2),
                          Value::Byte(3),          Value::Struct({Value::Byte(4)}),
                          Value::Uint16(5),        Value::Variant(Value::Double(6)),
                          Value::Signature("(t)"), Value::Array("t", {Value::Uint64(7)}),
                          Value::Bool(true)};
     }},
    // The deepest nestings a message may carry: 32 arrays, 32 structs, 64
    // containers in all counting variants.
    {"DeepestNestings",
     [] {
       // The third value puts 32 arrays around 32 structs, which makes 64 containers, and the last
       // puts 32 variants around 32 structs. The five signatures take 33 + 65 + 97 + 1 + 1 = 197
       // characters, which leaves too little of the 255 for another value like the third.
       return Value::List{NestArrays(Value::Int32(1), 32), NestStructs(Value::Byte(2), 32),
                          NestArrays(NestStructs(Value::Byte(3), 32), 32),
                          Nest(Value::Int32(4), 64), Nest(NestStructs(Value::Int32(5), 32), 32)};
     }},
    {"LongestBodySignature", [] { return Int32s(255); }},
};

class ValueRoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(ValueRoundTrip, KeepsSignatureAndValue) {
  const Value::List values = GetParam().make();
  Result<Value::List> back = RoundTrip(values);
  // Must be fatal: the lines below dereference back, which holds a list only on success.
  ASSERT_TRUE(back.ok()) << back.error().message;
  // Checked apart from the values so that a changed type is reported as two short signatures.
  EXPECT_EQ(SignatureOf(*back), SignatureOf(values));
  EXPECT_EQ(*back, values);
}

// The daemon's own path: a call's bytes are read into Values, handed to a
// handler, and its results written into a reply.
TEST_P(ValueRoundTrip, EchoedThroughACallAndItsReply) {
  const Value::List values = GetParam().make();
  const std::string sig = SignatureOf(values);
  ObjectTable table(testing_support::kTestMachineId);
  // The same signature is declared for input and output, because the handler returns exactly what
  // it was given. Path, interface and member must agree with the call marshalled below, or it
  // would not reach this handler.
  table.Register("/echo", "x.Echo",
                 {ValueMember("Echo", sig, sig, [](Value::List&& args) -> Result<Value::List> {
                   // Passes the list on by moving it, which matters for the cases with megabytes
                   // of data.
                   return std::move(args);
                 })});
  Result<std::string> call = MarshalMethodCall({"", "/echo", "x.Echo", "Echo", values, false}, 5);
  ASSERT_TRUE(call.ok()) << call.error().message;
  WireAnswer answer = AnswerWireMessage(table, *call);
  // Not fatal on purpose: if the message was dropped, the line is printed here before the missing
  // reply ends the test.
  EXPECT_EQ(answer.drop_line, "");
  ASSERT_TRUE(answer.reply.has_value());
  Result<Value::List> back = ReadReplyBytes(*answer.reply);
  ASSERT_TRUE(back.ok()) << back.error().name << ": " << back.error().message;
  EXPECT_EQ(SignatureOf(*back), sig);
  EXPECT_EQ(*back, values);
}

// Every table entry runs through both tests above, so a new case needs no more than an entry in
// the table.
INSTANTIATE_TEST_SUITE_P(EveryType, ValueRoundTrip, ::testing::ValuesIn(kRoundTripCases),
                         testing_support::CaseName<Case>);

TEST(ValueRoundTripFds, KeepsTheOpenFilesWhereverTheFdsSit) {
  // A writable array, since mkstemp replaces the X characters in place. The file is unlinked as
  // soon as it is open: the descriptor stays usable, and no file is left behind if a later
  // assertion ends the test.
  char name[] = "/tmp/memsecretd-fd-XXXXXX";
  const int file = ::mkstemp(name);
  ASSERT_GE(file, 0);
  ::unlink(name);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  UnixFd a(file), r(pipe_fds[0]), w(pipe_fds[1]);
  // Equivalent compares fds by the files they open (libdbus hands back
  // duplicates): these two must not pass for one.
  ASSERT_FALSE(wire_oracle::Equivalent(Value::Fd(a), Value::Fd(r)));

  // Each of the three descriptors is used twice, and they sit at top level, in an array, in a
  // variant, as a dict key and in a struct. On the wire an "h" is only an index into the
  // descriptors sent along with the message, so a wrong index would give back a different open
  // file.
  const Value::List values{
      Value::Fd(a),
      Value::Array("h", {Value::Fd(r), Value::Fd(w)}),
      Value::Variant(Value::Fd(w)),
      Value::Array("{hs}", {Entry(Value::Fd(a), Value::String("file"))}),
      Value::Struct({Value::String("pipe"), Value::Fd(r)}),
  };
  Result<Value::List> back = RoundTrip(values);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(SignatureOf(*back), SignatureOf(values));
  // Fatal, because the loop indexes back by the size of values.
  ASSERT_EQ(back->size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i].signature());
    EXPECT_TRUE(wire_oracle::Equivalent((*back)[i], values[i]))
        << testing_support::ToText((*back)[i]);
  }
}

// Each refused value comes with a counterpart that differs only in the bad
// part and must be accepted, so a refusal cannot pass by accident.
struct RefusalCase {
  const char* name;
  Value::List (*bad)();
  Value::List (*good)();
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

Value::List One(Value v) { return Value::List{std::move(v)}; }

// Puts v in the second entry, behind a valid one. To find a fault in v, a check has to go past the
// first entry and descend through array, dict entry and variant.
Value InProperties(Value v) {
  return Value::Array("{sv}", {Entry(Value::String("ok"), Value::Variant(Value::Int32(1))),
                               Entry(Value::String("k"), Value::Variant(std::move(v)))});
}

// Where a limit is tested, the pair sits on either side of it: 33 and 32 arrays in a signature, 65
// and 64 variants, 256 and 255 arguments, 64 MiB plus one byte and 64 MiB. The surrogate pair does
// the same: \xed\xa0\x80 encodes U+D800, the first surrogate, and \xed\x9f\xbf encodes U+D7FF, the
// last code point before it.
const RefusalCase kRefusalCases[] = {
    {"PathEmpty", [] { return One(Value::ObjectPath("")); },
     [] { return One(Value::ObjectPath("/")); }},
    {"PathRelative", [] { return One(Value::ObjectPath("a")); },
     [] { return One(Value::ObjectPath("/a")); }},
    {"PathTrailingSlash", [] { return One(Value::ObjectPath("/a/")); },
     [] { return One(Value::ObjectPath("/a")); }},
    {"PathDoubleSlash", [] { return One(Value::ObjectPath("//")); },
     [] { return One(Value::ObjectPath("/")); }},
    {"PathEmptySegment", [] { return One(Value::ObjectPath("/a//b")); },
     [] { return One(Value::ObjectPath("/a/b")); }},
    {"PathHyphen", [] { return One(Value::ObjectPath("/a-b")); },
     [] { return One(Value::ObjectPath("/a_b")); }},
    {"PathNonAscii", [] { return One(Value::ObjectPath("/\xc3\xa9")); },
     [] { return One(Value::ObjectPath("/e")); }},
    {"PathInAnArray",
     [] {
       // The bad path comes second, so checking only the first element would miss it.
       return One(Value::ObjectPathArray({"/ok", "/a-b"}));
     },
     [] {
       return One(Value::ObjectPathArray({"/ok", "/a_b"}));
     }},
    {"PathAsDictKey",
     [] { return One(Value::Array("{os}", {Entry(Value::ObjectPath("a"), Value::String("v"))})); },
     [] {
       return One(Value::Array("{os}", {Entry(Value::ObjectPath("/a"), Value::String("v"))}));
     }},
    {"PathInAVariantInProperties", [] { return One(InProperties(Value::ObjectPath("/a/"))); },
     [] { return One(InProperties(Value::ObjectPath("/a"))); }},
    {"PathInSecretStruct", [] { return One(Secret("//", {1})); },
     [] { return One(Secret("/s", {1})); }},
    {"SignatureUnknownType", [] { return One(Value::Signature("z")); },
     [] { return One(Value::Signature("y")); }},
    {"SignatureBareArray", [] { return One(Value::Signature("a")); },
     [] { return One(Value::Signature("ay")); }},
    {"SignatureUnclosedStruct", [] { return One(Value::Signature("(i")); },
     [] { return One(Value::Signature("(i)")); }},
    {"SignatureDictEntryOutsideArray", [] { return One(Value::Signature("{ss}")); },
     [] { return One(Value::Signature("a{ss}")); }},
    {"SignatureArraysTooDeep", [] { return One(Value::Signature(std::string(33, 'a') + "y")); },
     [] { return One(Value::Signature(std::string(32, 'a') + "y")); }},
    {"SignatureInAVariant", [] { return One(Value::Variant(Value::Signature("a{vs}"))); },
     [] { return One(Value::Variant(Value::Signature("a{sv}"))); }},
    {"StringInvalidByte", [] { return One(Value::String("\xff")); },
     [] { return One(Value::String("x")); }},
    {"StringTruncatedSequence", [] { return One(Value::String("ab\xc3")); },
     [] { return One(Value::String("ab\xc3\xa9")); }},
    {"StringOverlongNul", [] { return One(Value::String("\xc0\x80")); },
     [] { return One(Value::String("0")); }},
    {"StringSurrogate", [] { return One(Value::String("\xed\xa0\x80")); },
     [] { return One(Value::String("\xed\x9f\xbf")); }},
    {"StringEmbeddedNul", [] { return One(Value::String(std::string("a\0b", 3))); },
     [] { return One(Value::String("ab")); }},
    {"StringInStructInArray",
     [] {
       // The fault is in the last field of the last struct; the byte 0xfe never occurs in UTF-8.
       return One(
           Value::Array("(ss)", {Value::Struct({Value::String("k"), Value::String("v")}),
                                 Value::Struct({Value::String("k"), Value::String("\xfe")})}));
     },
     [] {
       return One(Value::Array("(ss)", {Value::Struct({Value::String("k"), Value::String("v")}),
                                        Value::Struct({Value::String("k"), Value::String("w")})}));
     }},
    {"StringAsDictKey",
     [] {
       // The length must be given: built from the literal alone, the string would end at the NUL
       // and be empty, which is the valid counterpart.
       return One(
           Value::Array("{ss}", {Entry(Value::String(std::string("\0", 1)), Value::String("v"))}));
     },
     [] { return One(Value::Array("{ss}", {Entry(Value::String(""), Value::String("v"))})); }},
    {"ArrayElementOtherBasicType",
     [] {
       // The array claims "s" and its first element agrees, so every element has to be compared
       // with the claimed type.
       return One(Value::Array("s", {Value::String("a"), Value::Int32(1)}));
     },
     [] {
       return One(Value::Array("s", {Value::String("a"), Value::String("1")}));
     }},
    {"ArrayElementSignedForUnsigned",
     [] {
       // Both elements would be the same four bytes on the wire, so only a comparison of types can
       // tell them apart.
       return One(Value::Array("u", {Value::Uint32(1), Value::Int32(1)}));
     },
     [] {
       return One(Value::Array("u", {Value::Uint32(1), Value::Uint32(1)}));
     }},
    {"ArrayElementUnwrappedVariant", [] { return One(Value::Array("v", {Value::Int32(1)})); },
     [] { return One(Value::Array("v", {Value::Variant(Value::Int32(1))})); }},
    {"ArrayElementDictEntryOfOtherValueType",
     [] { return One(Value::Array("{sv}", {Entry(Value::String("k"), Value::Int32(1))})); },
     [] {
       // An entry with a bare Int32 has the signature {si}; wrapping the number in a variant makes
       // it the {sv} that the array claims.
       return One(
           Value::Array("{sv}", {Entry(Value::String("k"), Value::Variant(Value::Int32(1)))}));
     }},
    {"ArrayElementPathsForStrings",
     [] {
       // Strings and object paths are encoded alike, so the second element's bytes would fit; its
       // signature "ao" does not match the claimed "as".
       return One(Value::Array("as", {Value::StringArray({"a"}), Value::ObjectPathArray({"/a"})}));
     },
     [] {
       return One(Value::Array("as", {Value::StringArray({"a"}), Value::StringArray({"/a"})}));
     }},
    {"ArrayElementMismatchInsideAVariant",
     [] {
       // From outside the argument is a{sv} in both versions. The Int16 among the Int32s is found
       // only by looking inside the variant.
       return One(InProperties(Value::Array("i", {Value::Int32(1), Value::Int16(1)})));
     },
     [] {
       return One(InProperties(Value::Array("i", {Value::Int32(1), Value::Int32(1)})));
     }},
    {"InvalidValue", [] { return One(Value()); }, [] { return One(Value::Int32(0)); }},
    {"InvalidValueInAVariant", [] { return One(Value::Variant(Value())); },
     [] { return One(Value::Variant(Value::Int32(0))); }},
    {"EmptyStruct", [] { return One(Value::Struct({})); },
     [] { return One(Value::Struct({Value::Byte(0)})); }},
    {"ClosedFd", [] { return One(Value::Fd(UnixFd())); },
     [] { return One(Value::Fd(UnixFd(OpenDevNull()))); }},
    // Limits that libdbus does not check while building: a message breaking
    // them makes libdbus abort, loop forever, or produce bytes no peer reads.
    {"VariantsNestedTooDeep", [] { return One(Nest(Value::Int32(1), 65)); },
     [] { return One(Nest(Value::Int32(1), 64)); }},
    {"VariantsAroundDeepestStructTooDeep",
     [] { return One(Nest(NestStructs(Value::Int32(1), 32), 33)); },
     [] { return One(Nest(NestStructs(Value::Int32(1), 32), 32)); }},
    {"BodySignatureTooLong", [] { return Int32s(256); }, [] { return Int32s(255); }},
    {"ByteArrayOverArrayLimit",
     [] { return One(Value::ByteArray(Value::Bytes((std::size_t{64} << 20) + 1))); },
     [] { return One(Value::ByteArray(Value::Bytes(std::size_t{64} << 20))); }},
};

class AppendArgsRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Runs in a child so that an abort inside libdbus fails this case alone; the
// alarm ends a child stuck in libdbus instead of the whole run.
void ExpectRefusedWithoutAbort(Value::List (*make)()) {
  ::alarm(30);
  // Built in the child and after the alarm is set, so an abort or a hang while making the value is
  // also confined to this case.
  const Value::List values = make();
  Result<Value::List> back = RoundTrip(values);
  if (back.ok()) {
    std::fprintf(stderr, "RoundTrip accepted it\n");
    // Any failure leaves with status 1, which the parent does not accept. _Exit skips exit
    // handlers and static destructors and need not flush streams; the message still gets out
    // because stderr is unbuffered.
    std::_Exit(1);
  }
  if (back.error().message.empty()) {
    std::fprintf(stderr, "RoundTrip gave no reason\n");
    std::_Exit(1);
  }
  // The client's path appends the same way and must refuse before sending.
  if (MarshalMethodCall({"", "/", "", "M", values, false}, 1).ok()) {
    std::fprintf(stderr, "MarshalMethodCall accepted it\n");
    std::_Exit(1);
  }
  // The parent looks for this line, so its start must agree with the pattern in
  // FailsWithAReasonWithoutAborting.
  std::fprintf(stderr, "refused: %s\n", back.error().message.c_str());
  // The child has to exit here itself, because a death test fails if its statement simply returns.
  std::_Exit(0);
}

TEST_P(AppendArgsRefusal, FailsWithAReasonWithoutAborting) {
  // ExitedWithCode(0) holds only for a normal exit, so a child killed by SIGABRT or by the alarm
  // fails the case. The final dot in the pattern demands at least one character of reason after
  // the prefix.
  EXPECT_EXIT(ExpectRefusedWithoutAbort(GetParam().bad), ::testing::ExitedWithCode(0),
              "refused: .");
}

// Runs in the test process itself, without the child and alarm used for the bad values. Only
// signatures are compared, as the counterpart of ClosedFd holds a descriptor, which comes back as
// a duplicate.
TEST_P(AppendArgsRefusal, AcceptsTheValidCounterpart) {
  const Value::List values = GetParam().good();
  Result<Value::List> back = RoundTrip(values);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(SignatureOf(*back), SignatureOf(values));
}

// Each entry gives two tests, one for its bad value and one for its good one, so an entry needs
// both functions.
INSTANTIATE_TEST_SUITE_P(InvalidValues, AppendArgsRefusal, ::testing::ValuesIn(kRefusalCases),
                         testing_support::CaseName<RefusalCase>);

}  // namespace
}  // namespace bus
