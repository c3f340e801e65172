// Whole messages built byte by byte, one broken rule each: libdbus and we
// both refuse them, ours naming the rule. Then the unusual messages that
// both accept, the places where we are deliberately stricter than libdbus,
// and framing a message from its first 16 bytes.
#include "bus/wire/validate.h"

#include <dbus/dbus.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "bus/wire/limits.h"
#include "tests/support/libdbus/handles.h"
#include "tests/support/wire_oracle/oracle.h"

namespace bus::wire {
namespace {

using wire_oracle::CallFields;
using wire_oracle::RawMessage;
using wire_oracle::TextField;
using wire_oracle::Uint32Field;
using Patch = std::function<void(std::vector<std::uint8_t>&)>;

// A text's length at the top of the 32-bit range, then a few zero bytes:
// where size_t has 32 bits, the length plus its NUL wraps to 0.
void LengthAllOnes(Writer& w) {
  // The 32-bit length comes first, in the place where the string and object path cases expect one.
  // The second word puts real bytes after it, so the claimed length is what breaks the rule, not a
  // missing body.
  w.Uint32(0xffffffff);
  w.Uint32(0);
}

// Header field codes of the D-Bus protocol. The cases write 10 and 50 as plain numbers: 10 is
// reported as CONTAINER_INSTANCE, and 50 stands for a field nobody knows.
constexpr std::uint8_t kPath = 1, kInterface = 2, kMember = 3, kErrorName = 4, kReplySerial = 5,
                       kDestination = 6, kSender = 7, kSignature = 8, kUnixFds = 9;

// Suffix for the generated test names, so that the little- and big-endian runs of one case get
// different names.
const char* NameOf(Endian e) { return e == Endian::kLittle ? "Little" : "Big"; }

// A method call with body signature and body.
RawMessage Call(std::string signature, std::function<void(Writer&)> body) {
  // Starts from PATH and MEMBER, so the call is valid until a case changes something. A null body
  // writes no bytes, even when the signature promises values. Cases append to or replace m.fields
  // afterwards.
  RawMessage m;
  m.fields = CallFields(signature);
  m.body = std::move(body);
  return m;
}

// Takes the fields exactly as given and adds none, which is how a case leaves out a required field
// or gives a known one the wrong type. Types used below are 1 for a method call, 2 a method
// return, 3 an error and 4 a signal.
RawMessage WithFields(std::uint8_t type, std::vector<RawMessage::Field> fields) {
  RawMessage m;
  m.type = type;
  m.fields = std::move(fields);
  return m;
}

// n variants around an int32.
void NestedVariants(
    Writer& w, int n, const std::string& inner_signature = "i",
    const std::function<void(Writer&)>& inner = [](Writer& v) { v.Int32(1); }) {
  // The loop writes n - 1 signatures "v" and the line after it the innermost one, so n = 3 gives
  // "v", "v", "i" and then the int32. The "v" that announces the outermost variant belongs to the
  // caller's signature. An n below 1 still writes one variant.
  for (int i = 1; i < n; ++i) w.Signature("v");
  w.Signature(inner_signature);
  inner(w);
}

// One message that breaks a rule. The rule is a part of our error text, not all of it. The patch
// runs on the finished bytes, in both byte orders, so it may only touch bytes that mean the same
// in either. fd_count is how many fds we say came with the message.
struct Invalid {
  const char* name;
  RawMessage message;
  const char* rule;  // what our error says
  Patch patch = nullptr;
  std::size_t fd_count = 0;
};
// GoogleTest finds this through the namespace of Invalid and prints the case's name in failures,
// where it would otherwise dump the struct's raw bytes.
void PrintTo(const Invalid& c, std::ostream* os) { *os << c.name; }

// Builds the cases from one working message m, which is assigned afresh before a case changes it
// so that no earlier damage carries over. Where a message breaks two rules, the expected text also
// pins down which one is reported.
std::vector<Invalid> InvalidMessages() {
  std::vector<Invalid> cases;
  // Takes the message by value: passing m copies it, so m can be reused straight after the call.
  auto add = [&cases](const char* name, RawMessage m, const char* rule, Patch patch = nullptr,
                      std::size_t fd_count = 0) {
    cases.push_back(Invalid{name, std::move(m), rule, std::move(patch), fd_count});
  };
  RawMessage m;

  // The fixed header.
  m = Call("", nullptr);
  // The unknown byte order mark is set in the message, while the test's endian still decides how
  // the numbers are written.
  m.endian_byte = 'x';
  add("BadEndiannessByte", m, "endianness byte");
  m = Call("", nullptr);
  m.version = 2;
  add("ProtocolVersion2", m, "protocol version 2 is not 1");
  m = Call("", nullptr);
  m.version = 0;
  add("ProtocolVersion0", m, "protocol version 0 is not 1");
  m = Call("", nullptr);
  m.type = 0;
  add("MessageType0", m, "message type 0");
  m = Call("", nullptr);
  m.serial = 0;
  add("Serial0", m, "serial is 0");
  // The fixed header takes 16 bytes, so 15 cuts off the last byte of the field array's length.
  add("ShorterThanTheFixedHeader", Call("", nullptr), "shorter than its fixed header",
      [](std::vector<std::uint8_t>& b) { b.resize(15); });
  m = Call("u", [](Writer& w) { w.Uint32(1); });
  // The body holds 4 bytes. Claiming 8 here and 2 in the next case checks that the length must
  // match exactly, not just fit.
  m.body_length = 8;
  add("BodyLengthLongerThanTheMessage", m, "message length does not match its header");
  m = Call("u", [](Writer& w) { w.Uint32(1); });
  m.body_length = 2;
  add("BodyLengthShorterThanTheMessage", m, "message length does not match its header");
  m = Call("", nullptr);
  // The body alone would be exactly at the limit; the 48 bytes of header before it push the total
  // over.
  m.body_length = kMaxMessageBytes;
  add("LongerThan128MiB", m, "longer than 128 MiB");
  m = Call("", nullptr);
  // The body length alone is over the message limit too, but the expected text is that of the
  // field array's limit.
  m.body_length = 0xffffffff;
  m.fields_length = 0x3ffffff8;  // sums that would overflow 32 bits
  add("LengthsOverflowing32Bits", m, "longer than 64 MiB");
  m = Call("", nullptr);
  // Eight over keeps the length a multiple of 8. The total stays far below 128 MiB, so the array
  // limit is the one that is broken.
  m.fields_length = kMaxArrayBytes + 8;
  add("HeaderFieldsLongerThan64MiB", m, "header field array is longer than 64 MiB");

  // The header fields.
  m = Call("", nullptr);
  m.fields.push_back(Uint32Field(0, 1));
  add("FieldCode0", m, "header field code 0 is invalid");
  m = Call("", nullptr);
  // CallFields has already put in a MEMBER. The second one has another value, but it is the
  // repeated code that counts.
  m.fields.push_back(TextField(kMember, 's', "N"));
  add("FieldTwice", m, "MEMBER appears twice");
  // Strings and object paths are encoded alike, so here and in the next case only the type in the
  // field's variant is wrong, not the bytes of the value.
  m = WithFields(1, {TextField(kPath, 's', "/"), TextField(kMember, 's', "M")});
  add("PathAsString", m, "PATH has type \"s\", not \"o\"");
  m = WithFields(1, {TextField(kPath, 'o', "/"), TextField(kMember, 'o', "/M")});
  add("MemberAsPath", m, "MEMBER has type \"o\", not \"s\"");
  m = WithFields(2, {TextField(kReplySerial, 's', "1")});
  add("ReplySerialAsString", m, "REPLY_SERIAL has type \"s\", not \"u\"");
  m = Call("", nullptr);
  m.fields.push_back(TextField(kSignature, 's', ""));
  add("SignatureAsString", m, "SIGNATURE has type \"s\", not \"g\"");
  m = Call("", nullptr);
  m.fields.push_back(TextField(kUnixFds, 's', "1"));
  add("UnixFdsAsString", m, "UNIX_FDS has type");
  m = Call("", nullptr);
  // Begins and ends an array with nothing in it: a well-formed value whose type is wrong for
  // INTERFACE.
  m.fields.push_back({kInterface, "as", [](Writer& w) { w.EndArray(w.BeginArray('s')); }});
  add("InterfaceAsArray", m, "INTERFACE has type \"as\"");
  m = Call("", nullptr);
  m.fields.push_back(Uint32Field(10, 1));
  add("ContainerInstanceNotAPath", m, "CONTAINER_INSTANCE has type");
  m = Call("", nullptr);
  // An unknown field is ignored, but its value must still be valid. This and the next cases break
  // the rules of a string, a boolean, a variant and nesting inside one.
  m.fields.push_back(TextField(50, 's', "\xff"));
  add("UnknownFieldWithInvalidString", m, "not valid UTF-8");
  m = Call("", nullptr);
  m.fields.push_back({50, "b", [](Writer& w) { w.Uint32(2); }});
  add("UnknownFieldWithBadBoolean", m, "boolean is neither 0 nor 1");
  m = Call("", nullptr);
  m.fields.push_back({50, "ii", [](Writer& w) {
                        w.Int32(1);
                        w.Int32(2);
                      }});
  add("UnknownFieldWithTwoTypes", m, "variant signature is not a single complete type");
  m = Call("", nullptr);
  // 3 + 62 = 65 levels. The valid cases hold the same field with 61, which comes to exactly 64.
  m.fields.push_back({50, "v", [](Writer& w) { NestedVariants(w, 62); }});
  // a(yv) and the field's own variant are three levels; 62 more are too many.
  add("UnknownFieldNestedTooDeep", m, "nested more than 64 deep");
  // From here to MethodReturnWithoutReplySerial, each message has the fields its type requires
  // except the one named: calls need PATH and MEMBER, signals also INTERFACE, errors ERROR_NAME
  // and REPLY_SERIAL, and returns REPLY_SERIAL.
  add("MethodCallWithoutPath", WithFields(1, {TextField(kMember, 's', "M")}),
      "METHOD_CALL without PATH");
  add("MethodCallWithoutMember", WithFields(1, {TextField(kPath, 'o', "/")}),
      "METHOD_CALL without MEMBER");
  add("SignalWithoutInterface",
      WithFields(4, {TextField(kPath, 'o', "/"), TextField(kMember, 's', "S")}),
      "SIGNAL without INTERFACE");
  add("SignalWithoutPath",
      WithFields(4, {TextField(kInterface, 's', "a.b"), TextField(kMember, 's', "S")}),
      "SIGNAL without PATH");
  add("SignalWithoutMember",
      WithFields(4, {TextField(kPath, 'o', "/"), TextField(kInterface, 's', "a.b")}),
      "SIGNAL without MEMBER");
  add("ErrorWithoutErrorName", WithFields(3, {Uint32Field(kReplySerial, 1)}),
      "ERROR without ERROR_NAME");
  add("ErrorWithoutReplySerial", WithFields(3, {TextField(kErrorName, 's', "a.b")}),
      "ERROR without REPLY_SERIAL");
  add("MethodReturnWithoutReplySerial", WithFields(2, {}), "METHOD_RETURN without REPLY_SERIAL");
  add("ReplySerial0", WithFields(2, {Uint32Field(kReplySerial, 0)}), "REPLY_SERIAL is 0");
  // A signal needs no REPLY_SERIAL, but one that is present must still not be 0.
  add("ReplySerial0InASignal",
      WithFields(4, {TextField(kPath, 'o', "/"), TextField(kInterface, 's', "a.b"),
                     TextField(kMember, 's', "S"), Uint32Field(kReplySerial, 0)}),
      "REPLY_SERIAL is 0");
  // A path other than "/" must not end in a slash.
  add("InvalidPath", WithFields(1, {TextField(kPath, 'o', "/a/"), TextField(kMember, 's', "M")}),
      "object path is not valid");
  add("LocalPath",
      WithFields(
          1, {TextField(kPath, 'o', "/org/freedesktop/DBus/Local"), TextField(kMember, 's', "M")}),
      "reserved local path");
  // The reserved path is matched as a plain text prefix, not element by element, so "LocalX/y" is
  // refused as well. PathAlmostTheLocalPath, one letter shorter, is the valid counterpart.
  add("PathStartingWithTheLocalPath",
      WithFields(1, {TextField(kPath, 'o', "/org/freedesktop/DBus/LocalX/y"),
                     TextField(kMember, 's', "M")}),
      "reserved local path");
  m = Call("", nullptr);
  m.fields.push_back(TextField(kInterface, 's', "org.freedesktop.DBus.Local"));
  add("LocalInterface", m, "reserved local interface");
  m = Call("", nullptr);
  // An interface name needs at least two elements with a dot between them.
  m.fields.push_back(TextField(kInterface, 's', "x"));
  add("InvalidInterface", m, "INTERFACE is not a valid interface name");
  // A member name must not begin with a digit.
  add("InvalidMember", WithFields(1, {TextField(kPath, 'o', "/"), TextField(kMember, 's', "1M")}),
      "MEMBER is not a valid member name");
  // A known field read straight whose value breaks a rule of its type: the
  // type's rule is named, as for a field the general walk reads.
  add("MemberNotUtf8", WithFields(1, {TextField(kPath, 'o', "/"), TextField(kMember, 's', "\xff")}),
      "string is not valid UTF-8");
  // The explicit length of 3 keeps the NUL and the N after it; built from the literal alone, the
  // string would end at "M".
  add("MemberWithANul",
      WithFields(1, {TextField(kPath, 'o', "/"), TextField(kMember, 's', std::string("M\0N", 3))}),
      "string contains a NUL byte");
  m = Call("", nullptr);
  m.fields.push_back(TextField(10, 'o', "/a//b"));
  add("ContainerInstanceInvalidPath", m, "object path is not valid");
  add("InvalidErrorName",
      WithFields(3, {TextField(kErrorName, 's', "NoDots"), Uint32Field(kReplySerial, 1)}),
      "ERROR_NAME is not a valid error name");
  m = Call("", nullptr);
  // A call needs no ERROR_NAME, yet the name is checked whenever the field is there. Here the
  // element between the dots is empty.
  m.fields.push_back(TextField(kErrorName, 's', "a..b"));
  add("InvalidErrorNameInACall", m, "ERROR_NAME is not a valid error name");
  m = Call("", nullptr);
  m.fields.push_back(TextField(kDestination, 's', "nodots"));
  add("InvalidDestination", m, "DESTINATION is not a valid bus name");
  m = Call("", nullptr);
  // Elements may begin with a digit only in unique names, which start with a colon: ":1.2" is
  // accepted in the valid cases.
  m.fields.push_back(TextField(kSender, 's', "1.2"));
  add("InvalidSender", m, "SENDER is not a valid bus name");
  m = Call("", nullptr);
  // A dict entry's key must be a basic type, and a variant is not one.
  m.fields.push_back(TextField(kSignature, 'g', "a{vs}"));
  add("InvalidSignatureField", m, "signature value is not valid");
  m = Call("", nullptr);
  // The fields end at 42 and the body starts at the next multiple of 8, so the bytes from 42 to 47
  // are the padding set here.
  m.header_padding = 1;
  add("HeaderPaddingNotZero", m, "header padding is not zero");
  // Between the PATH field, which ends at 26, and MEMBER at 32.
  add("FieldPaddingNotZero", Call("", nullptr), "alignment padding is not zero",
      [](std::vector<std::uint8_t>& b) { b[28] = 1; });
  m = Call("", nullptr);
  // The array now ends at 41, just before MEMBER's closing NUL. Both 41 and 42 pad to 48, so the
  // message length still matches and the field array is what is wrong.
  m.fields_length = 25;  // MEMBER ends at 16 + 26
  add("FieldArrayEndsInsideAField", m, "array length does not end on an element boundary");
  // Each text field's length runs past the field array: read straight for a
  // known field, by the general walk for PATH and for an unknown one.
  m = Call("", nullptr);
  // Added after PATH and MEMBER, so the walk reaches it with valid fields behind it.
  m.fields.push_back({kDestination, "s", LengthAllOnes});
  add("DestinationOfLengthAllOnes", m, "array length does not end on an element boundary");
  add("PathOfLengthAllOnes",
      WithFields(1, {{kPath, "o", LengthAllOnes}, TextField(kMember, 's', "M")}),
      "array length does not end on an element boundary");
  m = Call("", nullptr);
  m.fields.push_back({50, "s", LengthAllOnes});
  add("UnknownFieldOfLengthAllOnes", m, "array length does not end on an element boundary");
  m = Call("", nullptr);
  // The number in UNIX_FDS must equal the number of fds that came: this case has too few, with 0,
  // and the next too many, with 2.
  m.fields.push_back(Uint32Field(kUnixFds, 1));
  add("UnixFdsWithoutTheFds", m, "UNIX_FDS is 1 but 0 fds came");
  m = Call("", nullptr);
  m.fields.push_back(Uint32Field(kUnixFds, 1));
  add("MoreFdsThanUnixFds", m, "UNIX_FDS is 1 but 2 fds came", nullptr, 2);

  // The body.
  add("BodyWithoutSignature", Call("", [](Writer& w) { w.Uint32(1); }),
      "body is longer than the values of its signature");
  // A "u" takes 4 of the 8 bytes and leaves 4 over. The next case has the opposite fault, 2 bytes
  // where 4 are needed.
  add("BodyLongerThanItsValues", Call("u", [](Writer& w) { w.Uint64(1); }),
      "body is longer than the values of its signature");
  add("BodyShorterThanItsValues", Call("u", [](Writer& w) { w.Uint16(1); }),
      "value runs past the end");
  add("SignatureWithoutBody", Call("s", nullptr), "value runs past the end");
  add("NonZeroPadding",
      Call("yu",
           [](Writer& w) {
             w.Byte(1);
             w.Byte(7);  // where padding should be
             w.Uint16(0);
             w.Uint32(1);
           }),
      "alignment padding is not zero");
  add("Boolean2", Call("b", [](Writer& w) { w.Uint32(2); }), "boolean is neither 0 nor 1");
  add("BooleanArrayWith2",
      Call("ab",
           [](Writer& w) {
             // The bad value comes last, after a 1 and a 0, so a check that stops at the first
             // elements would miss it.
             const Writer::ArrayStart a = w.BeginArray('b');
             w.Uint32(1);
             w.Uint32(0);
             w.Uint32(2);
             w.EndArray(a);
           }),
      "boolean is neither 0 nor 1");
  add("Int32ArrayEndingInsideAnElement",
      Call("ai",
           [](Writer& w) {
             // Six bytes are one and a half int32s. The body holds 8 bytes after the length, so
             // nothing runs past the end and the boundary rule is the one that applies.
             w.Uint32(6);
             w.Int32(1);
             w.Int32(2);
           }),
      "array length does not end on an element boundary");
  add("StructArrayEndingInsideAnElement",
      Call("a(ii)",
           [](Writer& w) {
             // Each struct takes 8 bytes, so 12 ends in the middle of the second, though the four
             // int32s written make two whole ones.
             w.Uint32(12);
             w.Uint32(0);  // padding to 8
             for (int i = 0; i < 4; ++i) w.Int32(i);
           }),
      "array length does not end on an element boundary");
  add("StringArrayEndingInsideAString",
      Call("as",
           [](Writer& w) {
             // The string takes 4 + 4 + 1 = 9 bytes with its length and NUL, so an array of 6 ends
             // inside its text.
             w.Uint32(6);
             w.String("four");
           }),
      "array length does not end on an element boundary");
  add("ArrayLongerThanTheBody",
      Call("ay",
           [](Writer& w) {
             w.Uint32(100);
             w.Byte(1);
           }),
      "value runs past the end");
  add("ArrayOver64MiB",
      Call("ay",
           [](Writer& w) {
             // The body holds a single byte of the array, so the length also runs past the end.
             // The limit is the rule that is named, which means it is checked first.
             w.Uint32(kMaxArrayBytes + 1);
             w.Byte(1);
           }),
      "array is longer than 64 MiB");
  // The length alone, with no padding to where an int64 would start.
  add("EmptyArrayWithoutPaddingToItsElement", Call("ax", [](Writer& w) { w.Uint32(0); }),
      "value runs past the end");
  // The 8 zero bytes read as a length of 0 and 4 bytes of padding, in either byte order. An empty
  // array is still padded to where an int64 would start.
  add("EmptyArrayWithNonZeroPadding", Call("ax", [](Writer& w) { w.Uint64(0); }),
      "alignment padding is not zero",
      // The 4 bytes after the length, before where an element would be.
      [](std::vector<std::uint8_t>& b) { b[b.size() - 2] = 1; });
  // The last byte of the body is the string's NUL. The length stays 3, so the 'd' lies just after
  // the text.
  add("StringWithoutItsNul", Call("s", [](Writer& w) { w.String("abc"); }),
      "string is not followed by a NUL byte", [](std::vector<std::uint8_t>& b) { b.back() = 'd'; });
  add("StringWithANul", Call("s", [](Writer& w) { w.String(std::string("a\0b", 3)); }),
      "string contains a NUL byte");
  // These two bytes are an overlong encoding of NUL, which UTF-8 forbids.
  add("StringOfInvalidUtf8", Call("s", [](Writer& w) { w.String("\xc0\x80"); }),
      "string is not valid UTF-8");
  add("StringLongerThanTheBody",
      Call("s",
           [](Writer& w) {
             w.Uint32(50);
             w.Byte('a');
             w.Byte(0);
           }),
      "value runs past the end");
  // In the body the same length is reported as running past the end; inside the header's field
  // array it is the array's boundary that is named.
  add("StringOfLengthAllOnes", Call("s", LengthAllOnes), "value runs past the end");
  add("ObjectPathOfLengthAllOnes", Call("o", LengthAllOnes), "value runs past the end");
  add("InvalidObjectPath", Call("o", [](Writer& w) { w.ObjectPath("/a//b"); }),
      "object path is not valid");
  // Two structs are opened and never closed.
  add("InvalidSignatureValue", Call("g", [](Writer& w) { w.Signature("(("); }),
      "signature value is not valid");
  add("SignatureValueWithoutItsNul", Call("g", [](Writer& w) { w.Signature("i"); }),
      "signature is not followed by a NUL byte",
      [](std::vector<std::uint8_t>& b) { b.back() = 'i'; });
  add("VariantWithTwoTypes",
      Call("v",
           [](Writer& w) {
             // A variant holds exactly one complete type. Two types, none, an array without an
             // element type, and a dict entry outside an array are the ways to miss that in the
             // cases from here on.
             w.Signature("yy");
             w.Byte(1);
             w.Byte(2);
           }),
      "variant signature is not a single complete type");
  add("VariantWithNoType", Call("v", [](Writer& w) { w.Signature(""); }),
      "variant signature is not a single complete type");
  add("VariantWithAnInvalidType",
      Call("v",
           [](Writer& w) {
             w.Signature("a");
             w.Uint32(0);
           }),
      "variant signature is not a single complete type");
  add("VariantWithADictEntry",
      Call("v",
           [](Writer& w) {
             w.Signature("{yy}");
             w.BeginStruct();
             w.Byte(1);
             w.Byte(2);
           }),
      "variant signature is not a single complete type");
  // One more than DeepestVariantBody, which is valid with 64.
  add("VariantsNestedTooDeep", Call("v", [](Writer& w) { NestedVariants(w, 65); }),
      "nested more than 64 deep");
  // 60 variants, then 5 structs: 65 levels, though no signature nests deeper
  // than its limits.
  add("StructsInVariantsNestedTooDeep",
      Call("v",
           [](Writer& w) {
             // The five nested structs all start at the same offset, so padding once with
             // BeginStruct is enough for them.
             NestedVariants(w, 60, "(((((i)))))", [](Writer& inner) {
               inner.BeginStruct();
               inner.Int32(1);
             });
           }),
      "nested more than 64 deep");
  // One fd makes 0 the only valid index. UNIX_FDS agrees with the count of 1, so the index is all
  // that is wrong.
  m = Call("h", [](Writer& w) { w.Uint32(1); });
  m.fields.push_back(Uint32Field(kUnixFds, 1));
  add("UnixFdIndexPastTheFds", m, "unix fd index is not below the number of fds", nullptr, 1);
  return cases;
}

class WireInvalidMessage : public ::testing::TestWithParam<std::tuple<Invalid, Endian>> {};

// The byte order is set on a copy before Build, and the patch is applied after it, so a patch sees
// the bytes as they would be sent. An empty FieldReadingDifference means that reading the header
// fields in different ways gave no disagreement.
TEST_P(WireInvalidMessage, BothRefuseItAndWeNameTheRule) {
  const Invalid& c = std::get<0>(GetParam());
  RawMessage m = c.message;
  m.endian = std::get<1>(GetParam());
  std::vector<std::uint8_t> bytes = m.Build();
  if (c.patch) c.patch(bytes);
  Result<Header> ours = ParseMessage(bytes, c.fd_count);
  // Must stop the test here: the next line reads the error, which exists only if parsing failed.
  ASSERT_FALSE(ours) << "we accept it";
  EXPECT_NE(ours.error().message.find(c.rule), std::string::npos) << ours.error().message;
  EXPECT_EQ(wire_oracle::FieldReadingDifference(bytes), "");
  // libdbus takes no fds here: it refuses every message with UNIX_FDS.
  const wire_oracle::LibdbusView theirs = wire_oracle::LibdbusDemarshal(bytes);
  EXPECT_FALSE(theirs.ok) << "libdbus accepts it";
}

// Runs each case in both byte orders. The names become "Serial0Little" and "Serial0Big", so case
// names must be unique and made of letters and digits, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(OneRuleEach, WireInvalidMessage,
                         ::testing::Combine(::testing::ValuesIn(InvalidMessages()),
                                            ::testing::Values(Endian::kLittle, Endian::kBig)),
                         [](const ::testing::TestParamInfo<std::tuple<Invalid, Endian>>& param) {
                           return std::string(std::get<0>(param.param).name) +
                                  NameOf(std::get<1>(param.param));
                         });

// Unusual messages that are valid: both accept them and read the same.
struct Valid {
  const char* name;
  RawMessage message;
};
void PrintTo(const Valid& c, std::ostream* os) { *os << c.name; }

// Many of these sit right at the limit that a case in InvalidMessages steps over, so a change to a
// limit should be checked in both lists.
std::vector<Valid> UnusualValidMessages() {
  std::vector<Valid> cases;
  RawMessage m;
  m = Call("", nullptr);
  m.fields.push_back(Uint32Field(50, 7));
  cases.push_back({"UnknownFieldIsIgnored", m});
  m = Call("", nullptr);
  // Repeating a code is an error for known fields, as FieldTwice shows, but not for unknown ones.
  m.fields.push_back(TextField(200, 's', "x"));
  m.fields.push_back(TextField(200, 's', "y"));
  cases.push_back({"UnknownFieldMayRepeat", m});
  m = Call("", nullptr);
  // The three levels around the field's value and these 61 make exactly 64.
  m.fields.push_back({50, "v", [](Writer& w) { NestedVariants(w, 61); }});
  cases.push_back({"UnknownFieldAtTheDeepestNesting", m});
  m = Call("", nullptr);
  m.fields.push_back(TextField(10, 'o', "/c"));
  cases.push_back({"ContainerInstanceAsAPath", m});
  // Required fields are tied to the known types, so type 5 may come with none at all.
  cases.push_back({"UnknownMessageTypeNeedsNoFields", WithFields(5, {})});
  cases.push_back({"UnknownMessageType255", WithFields(255, {TextField(kMember, 's', "M")})});
  // Fields that a signal does not need may still be there, as long as their values are valid.
  m = WithFields(4, {TextField(kPath, 'o', "/"), TextField(kInterface, 's', "a.b"),
                     TextField(kMember, 's', "S"), Uint32Field(kReplySerial, 9),
                     TextField(kErrorName, 's', "x.y")});
  cases.push_back({"SignalWithReplySerialAndErrorName", m});
  m = Call("", nullptr);
  // Sets the flag bits that have no meaning too; they must not make the message invalid.
  m.flags = 0xff;
  cases.push_back({"EveryFlagSet", m});
  m = Call("", nullptr);
  m.serial = 0xffffffff;
  m.fields.push_back(TextField(kSender, 's', ":1.2"));
  // A hyphen is allowed in a bus name, though not in an interface name.
  m.fields.push_back(TextField(kDestination, 's', "org.example-name.x"));
  cases.push_back({"LargestSerialSenderDestination", m});
  m = Call("", nullptr);
  m.fields.push_back(TextField(kPath, 'o', "/org/freedesktop/DBus/Loca"));
  // Drops the PATH that CallFields put first, since two would be refused. The new one now comes
  // after MEMBER, which is fine because fields may come in any order.
  m.fields.erase(m.fields.begin());
  cases.push_back({"PathAlmostTheLocalPath", m});
  m = Call("", nullptr);
  m.fields.push_back(TextField(kSender, 's', ":"));
  cases.push_back({"UniqueNameWithNoElements", m});
  cases.push_back({"DeepestVariantBody", Call("v", [](Writer& w) { NestedVariants(w, 64); })});
  // Fixed-type arrays add no level, so 64 variants may hold one.
  cases.push_back({"FixedArrayInTheDeepestVariant", Call("v", [](Writer& w) {
                     NestedVariants(w, 64, "ai", [](Writer& inner) {
                       const Writer::ArrayStart a = inner.BeginArray('i');
                       inner.Int32(1);
                       inner.Int32(2);
                       inner.EndArray(a);
                     });
                   })});
  cases.push_back({"StructInTheDeepestVariants", Call("v", [](Writer& w) {
                     // 63 variants and one struct make 64 levels: unlike an array of a fixed type,
                     // a struct does count.
                     NestedVariants(w, 63, "(y)", [](Writer& inner) {
                       inner.BeginStruct();
                       inner.Byte(1);
                     });
                   })});
  // The byte is at 0 and the array's length at 4 to 7, so an int64 would start at 8, where the
  // body ends. No padding is needed, unlike for "ax" alone, where the length ends at 4.
  cases.push_back({"EmptyArrayPaddedToItsElementAtTheEnd", Call("yax", [](Writer& w) {
                     w.Byte(1);
                     w.EndArray(w.BeginArray('x'));
                   })});
  // U+FFFE and U+FDD0 are noncharacters, but their UTF-8 encoding is well formed.
  cases.push_back({"NoncharactersInAString",
                   Call("s", [](Writer& w) { w.String("\xef\xbf\xbe\xef\xb7\x90"); })});
  return cases;
}

class WireUnusualMessage : public ::testing::TestWithParam<std::tuple<Valid, Endian>> {};

// Accepting is not enough: the header fields and the body's values must also come out the same
// from both parsers. The two ASSERTs keep the comparisons from running on a message that one side
// refused.
TEST_P(WireUnusualMessage, BothAcceptItAlike) {
  RawMessage m = std::get<0>(GetParam()).message;
  m.endian = std::get<1>(GetParam());
  const std::vector<std::uint8_t> bytes = m.Build();
  Result<wire_oracle::OurView> ours = wire_oracle::ParseAndRead(bytes);
  ASSERT_TRUE(ours) << ours.error().message;
  const wire_oracle::LibdbusView theirs = wire_oracle::LibdbusDemarshal(bytes);
  ASSERT_TRUE(theirs.ok) << theirs.error;
  EXPECT_EQ(wire_oracle::HeaderDifference(ours->header, theirs), "");
  EXPECT_TRUE(wire_oracle::Equivalent(ours->values, theirs.values));
  EXPECT_EQ(wire_oracle::FieldReadingDifference(bytes), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, WireUnusualMessage,
                         ::testing::Combine(::testing::ValuesIn(UnusualValidMessages()),
                                            ::testing::Values(Endian::kLittle, Endian::kBig)),
                         [](const ::testing::TestParamInfo<std::tuple<Valid, Endian>>& param) {
                           return std::string(std::get<0>(param.param).name) +
                                  NameOf(std::get<1>(param.param));
                         });

// Where we are deliberately stricter than libdbus, each checked to be
// exactly that one rule:
//  - An 'h' value must index one of the fds that came with the message.
//    libdbus does not check the index when it validates (it fails only when
//    the fd is read); an index past the fds is meaningless, so we refuse
//    the message up front. Header fields index no fds and are not checked.
TEST(WireStricterThanLibdbus, UnixFdIndexPastTheFds) {
  for (Endian endian : {Endian::kLittle, Endian::kBig}) {
    SCOPED_TRACE(NameOf(endian));
    RawMessage m = Call("h", [](Writer& w) { w.Uint32(0); });
    m.endian = endian;
    const std::vector<std::uint8_t> bytes = m.Build();
    // Shows first that libdbus accepts these bytes, so the index is the one thing the two disagree
    // on.
    EXPECT_TRUE(wire_oracle::LibdbusDemarshal(bytes).ok);
    // No fds are given here, so even index 0 is past the end.
    Result<Header> ours = ParseMessage(bytes);
    ASSERT_FALSE(ours);
    EXPECT_NE(ours.error().message.find("unix fd index is not below the number of fds"),
              std::string::npos);
    // With an fd for the index, the same body is valid.
    Result<Header> h = ParseHeader(bytes);
    // The header parses on its own because the index is in the body. The body is then validated
    // with a count of 1, its last argument, and index 0 is below that.
    ASSERT_TRUE(h);
    EXPECT_TRUE(ValidateBody(bytes, h->body_offset, h->body_length, h->signature, endian, 1));
  }
}

// "Arrays have a maximum length defined to be 2 to the 26th power": one of
// exactly that many bytes is valid, one more is not, in real messages.
TEST(WireArrayLimit, ExactlySixtyFourMiBPassesOneByteMoreDoesNot) {
  // Sizes 2^26 and 2^26 + 1. The whole message stays far under the 128 MiB limit for messages, so
  // the array's limit alone decides.
  for (std::size_t size : {std::size_t{kMaxArrayBytes}, std::size_t{kMaxArrayBytes} + 1}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> bytes =
        wire_oracle::BuildCall({Value::ByteArray(Value::Bytes(size, 0x5a))});
    Result<Header> ours = ParseMessage(bytes);
    libdbus::ScopedError error;
    // Returns null and fills in error when libdbus refuses the bytes. The size fits an int, being
    // little more than 64 MiB.
    const libdbus::MessagePtr theirs(dbus_message_demarshal(
        reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), error.get()));
    if (size == kMaxArrayBytes) {
      // The text after << is evaluated only if the check fails, so error() is not read from a
      // successful result.
      EXPECT_TRUE(ours) << ours.error().message;
      EXPECT_TRUE(theirs) << error.message();
    } else {
      ASSERT_FALSE(ours);
      EXPECT_NE(ours.error().message.find("array is longer than 64 MiB"), std::string::npos);
      EXPECT_FALSE(theirs);
    }
  }
}

// The arguments are the body's offset and length within 16 bytes. Offset 17 lies outside, and 8 +
// 9 = 17 runs past the end. "a" is no complete signature. The body may end before the bytes do, as
// 8 + 4 = 12 shows, and an empty one may start right at the end.
TEST(WireValidateBody, RefusesBodiesOutsideTheMessageAndInvalidSignatures) {
  const std::vector<std::uint8_t> bytes(16, 0);
  EXPECT_FALSE(ValidateBody(bytes, 17, 0, "", Endian::kLittle, 0));
  EXPECT_FALSE(ValidateBody(bytes, 8, 9, "", Endian::kLittle, 0));
  EXPECT_FALSE(ValidateBody(bytes, 8, 4, "a", Endian::kLittle, 0));
  EXPECT_TRUE(ValidateBody(bytes, 8, 4, "u", Endian::kLittle, 0));
  EXPECT_TRUE(ValidateBody(bytes, 16, 0, "", Endian::kLittle, 0));
}

// The frame length from the first 16 bytes, against libdbus's own count
// where it checks the same.
struct Frame {
  const char* name;
  std::vector<std::uint8_t> start;
  std::optional<std::size_t> length;  // nullopt: read more
  bool fails = false;
};

// Builds the 16 fixed bytes of a method call with serial 1. The lengths are written as given, with
// no fields or body behind them, so they can be as large as a case likes.
std::vector<std::uint8_t> FixedHeader(char endian, std::uint8_t version, std::uint32_t body,
                                      std::uint32_t fields) {
  std::vector<std::uint8_t> b = {static_cast<std::uint8_t>(endian), 1, 0, version};
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      // Big-endian puts the highest byte first: 0x0100 becomes 00 00 01 00 with 'B' and 00 01 00
      // 00 otherwise. A mark other than 'B', even an invalid one, is written little-endian.
      const int shift = endian == 'B' ? 8 * (3 - i) : 8 * i;
      b.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  };
  put(body);
  put(1);
  put(fields);
  return b;
}

// Takes a copy and drops its last byte, which needs at least one byte to be there. Used on 16
// bytes to get 15.
std::vector<std::uint8_t> Shortened(std::vector<std::uint8_t> b) {
  b.pop_back();
  return b;
}

TEST(WireFrameLength, FromTheFixedHeader) {
  // The length is 16, plus the fields padded to 8, plus the body: 9 bytes of fields pad to 16, so
  // with a body of 3 it is 35. At the limit, 16 + 8 leaves kMaxMessageBytes - 24 for the body, and
  // one byte more must fail.
  const Frame cases[] = {
      {"Empty", {}, std::nullopt},
      {"FifteenBytes", Shortened(FixedHeader('l', 1, 0, 0)), std::nullopt},
      {"NoFieldsNoBody", FixedHeader('l', 1, 0, 0), 16},
      {"FieldsPaddedToEight", FixedHeader('l', 1, 3, 9), 16 + 16 + 3},
      {"BigEndian", FixedHeader('B', 1, 0x0100, 0x20), 16 + 0x20 + 0x100},
      {"Exactly128MiB", FixedHeader('l', 1, kMaxMessageBytes - 16 - 8, 8), kMaxMessageBytes},
      {"OneOver128MiB", FixedHeader('l', 1, kMaxMessageBytes - 16 - 7, 8), std::nullopt, true},
      {"BodyOf4GiB", FixedHeader('l', 1, 0xffffffff, 0), std::nullopt, true},
      {"FieldsOf4GiB", FixedHeader('B', 1, 0, 0xffffffff), std::nullopt, true},
      {"BothOf4GiB", FixedHeader('l', 1, 0xffffffff, 0xffffffff), std::nullopt, true},
      {"FieldsOver64MiB", FixedHeader('l', 1, 0, kMaxArrayBytes + 1), std::nullopt, true},
      {"BadEndianness", FixedHeader('b', 1, 0, 0), std::nullopt, true},
      {"Version2", FixedHeader('l', 2, 0, 0), std::nullopt, true},
  };
  for (const Frame& c : cases) {
    SCOPED_TRACE(c.name);
    Progress<std::size_t> length = FrameLength(c.start);
    // The error's text is asked for only when there is one, because this line is also reached with
    // a length or with "read more".
    ASSERT_EQ(length.failed(), c.fails) << (length.failed() ? length.error().message : "");
    if (c.fails) continue;
    // With fewer than 16 bytes the answer is neither a length nor a failure, but a request for
    // more.
    EXPECT_EQ(length.not_yet(), !c.length);
    if (c.length) {
      EXPECT_EQ(*length, *c.length);
      // libdbus is asked only where we expect a length, since it reports short and invalid starts
      // in its own way. The largest length here is 128 MiB, which fits an int.
      EXPECT_EQ(dbus_message_demarshal_bytes_needed(reinterpret_cast<const char*>(c.start.data()),
                                                    static_cast<int>(c.start.size())),
                static_cast<int>(*c.length));
    }
  }
}

}  // namespace
}  // namespace bus::wire
