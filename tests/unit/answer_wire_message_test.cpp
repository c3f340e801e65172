// A call's wire bytes in, the reply's wire bytes out: AnswerWireMessage with
// messages built in memory by libdbus, and the replies read back by libdbus.
#include <dbus/dbus.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bus/bus_error.h"
#include "bus/dispatch/object_table.h"
#include "tests/support/cases.h"
#include "tests/support/libdbus/message.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/members.h"
#include "tests/support/printers.h"
#include "tests/support/wire_oracle/oracle.h"

namespace bus {
namespace {

using libdbus::IsValidMessage;
using libdbus::MarshalMethodCall;
using libdbus::MethodCall;
using libdbus::ReadReplyBytes;
using loopback::AnswerWireMessage;
using loopback::ValueMember;
using loopback::WireAnswer;
using testing_support::kTestMachineId;
using wire_oracle::AsBytes;

// Wraps v in that many variants, from the inside out; the result's signature is "v" for one or
// more. D-Bus limits a message to 64 nested containers, so the 65 used below is one too many.
Value Nest(Value v, int variants) {
  for (int i = 0; i < variants; ++i) v = Value::Variant(std::move(v));
  return v;
}

// A member without arguments that gives the same result at every call; the lambda returns a copy
// and keeps its own. Nothing here compares results with out, which is how WrongSignature can
// declare "s" and return an int32.
Member Returning(std::string name, std::string out, Result<Value::List> results) {
  return ValueMember(std::move(name), "", std::move(out),
                     [results = std::move(results)](Value::List&&) { return results; });
}

// One object, "/o", whose x.One members return valid and invalid replies.
class WireTest : public ::testing::Test {
 protected:
  // gtest builds a fixture, and so a fresh table, for each test. The Bad members return values of
  // the declared type that break a D-Bus rule: "/a/" ends in a slash, "ok" does not start with
  // one, "/a-b" holds a hyphen, and "\xff" is not UTF-8. Two of these paths sit inside an array or
  // a variant, so checking top-level values alone would miss them.
  WireTest() : table_(kTestMachineId) {
    table_.Register(
        "/o", "x.One",
        {ValueMember("Echo", "s", "s",
                     [](Value::List&& args) -> Result<Value::List> { return std::move(args); }),
         Returning("Fails", "", BusError::Failed("nope")),
         Returning("BadPath", "o", Value::List{Value::ObjectPath("/a/")}),
         Returning("BadPathInArray", "ao", Value::List{Value::ObjectPathArray({"/ok", "ok"})}),
         Returning("BadPathInProperties", "a{sv}",
                   Value::List{Value::Array(
                       "{sv}", {Value::DictEntry(Value::String("Item"),
                                                 Value::Variant(Value::ObjectPath("/a-b")))})}),
         Returning("BadUtf8", "s", Value::List{Value::String("\xff")}),
         Returning("WrongSignature", "s", Value::List{Value::Int32(1)}),
         Returning("TooDeep", "v", Value::List{Nest(Value::Int32(1), 65)})});
    // A second interface on the same path, whose member succeeds without returning values.
    table_.Register("/o", "x.Two", {Returning("Other", "", Value::List{})});
  }

  // The answer to call, sent with serial 7 from ":1.5".
  WireAnswer AnswerToCall(const MethodCall& call) {
    // libdbus writes the call, so the input does not depend on our own writer. The reply has to
    // quote serial 7 and go to ":1.5", which ReplyIsAValidMessageAddressedToTheCall checks.
    Result<std::string> bytes = MarshalMethodCall(call, 7, ":1.5");
    EXPECT_TRUE(bytes.ok()) << bytes.error().message;
    // ASSERT cannot be used in a function that returns a value. The EXPECT has already recorded
    // the failure, and the default answer avoids reading an error as bytes.
    if (!bytes.ok()) return {};
    return AnswerWireMessage(table_, *bytes);
  }

  ObjectTable table_;
};

// Shortens the tables below. An empty interface makes a call that names none, leaving the member
// to be found by path and name.
MethodCall To(std::string path, std::string interface, std::string member, Value::List args = {},
              bool no_reply = false) {
  return MethodCall{
      "", std::move(path), std::move(interface), std::move(member), std::move(args), no_reply};
}

// want holds the values of an expected method return, or the error an error reply should carry.
struct ReplyCase {
  const char* name;
  MethodCall call;
  Result<Value::List> want;
};

// gtest finds this overload by its argument type and prints the name instead of the object's
// bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

// The Peer rows use paths with nothing registered, and Introspect on "/" lists "o" as a child
// although only "/o" was registered. The NoReply rows all end in errors, which are sent even so;
// successful calls without a reply are tested in NoReplyCallGetsNoMethodReturn.
const ReplyCase kReplyCases[] = {
    {"MethodReturn", To("/o", "x.One", "Echo", {Value::String("hi")}),
     Value::List{Value::String("hi")}},
    {"MethodReturnWithoutInterface", To("/o", "", "Echo", {Value::String("")}),
     Value::List{Value::String("")}},
    {"EmptyMethodReturn", To("/o", "x.Two", "Other"), Value::List{}},
    {"PeerPing", To("/nowhere", kPeerInterface, "Ping"), Value::List{}},
    {"PeerGetMachineId", To("/", kPeerInterface, "GetMachineId"),
     Value::List{Value::String(kTestMachineId)}},
    {"GeneratedIntrospect", To("/", "", "Introspect"),
     Value::List{Value::String("<node>\n\t<node name=\"o\"/>\n</node>")}},
    {"HandlerError", To("/o", "x.One", "Fails"), BusError::Failed("nope")},
    {"UnknownMethod", To("/o", "x.One", "Nope"), BusError::UnknownMethod("Nope")},
    {"UnknownInterface", To("/o", "x.Three", "Echo"), BusError::UnknownInterface("x.Three")},
    {"InvalidArgs", To("/o", "x.One", "Echo", {Value::Int32(1)}), BusError::InvalidArgs()},
    {"NoReplyStillGetsUnknownMethod", To("/o", "x.One", "Nope", {}, true),
     BusError::UnknownMethod("Nope")},
    {"NoReplyStillGetsInvalidArgs", To("/o", "x.One", "Echo", {}, true), BusError::InvalidArgs()},
    {"NoReplyStillGetsHandlerError", To("/o", "x.One", "Fails", {}, true),
     BusError::Failed("nope")},
};

class WireReplies : public WireTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(WireReplies, ReplyIsAValidMessageAddressedToTheCall) {
  const ReplyCase& c = GetParam();
  WireAnswer answer = AnswerToCall(c.call);
  EXPECT_TRUE(answer.parsed);
  EXPECT_TRUE(answer.was_call);
  // A line is written only for a dropped reply, so it must be empty when one was sent.
  EXPECT_EQ(answer.drop_line, "");
  ASSERT_TRUE(answer.reply.has_value());
  // libdbus reads the header: an independent check of the addressing.
  const wire_oracle::LibdbusView h = wire_oracle::LibdbusDemarshal(AsBytes(*answer.reply));
  ASSERT_TRUE(h.ok) << h.error;
  EXPECT_EQ(h.type, c.want.ok() ? DBUS_MESSAGE_TYPE_METHOD_RETURN : DBUS_MESSAGE_TYPE_ERROR);
  EXPECT_EQ(h.reply_serial, 7u);
  EXPECT_EQ(h.destination, ":1.5");

  // An error reply comes back as a failed Result, so got can be compared with want directly in
  // both branches.
  Result<Value::List> got = ReadReplyBytes(*answer.reply);
  if (c.want.ok()) {
    ASSERT_TRUE(got.ok()) << got.error().name << ": " << got.error().message;
    // Checked apart from the values, so a wrong type shows up as such in the output.
    EXPECT_EQ(SignatureOf(*got), SignatureOf(*c.want));
    EXPECT_EQ(*got, *c.want);
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().name, c.want.error().name);
    EXPECT_EQ(got.error().message, c.want.error().message);
    // The name is checked again in the header as LibdbusDemarshal read it.
    EXPECT_EQ(h.error_name, c.want.error().name);
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, WireReplies, ::testing::ValuesIn(kReplyCases),
                         testing_support::CaseName<ReplyCase>);

// Covers a member that returns a value, one that returns none, and the built-in Ping and
// Introspect. Sending nothing is the normal outcome here, so no drop line may appear either.
TEST_F(WireTest, NoReplyCallGetsNoMethodReturn) {
  for (const MethodCall& call :
       {To("/o", "x.One", "Echo", {Value::String("x")}, true), To("/o", "x.Two", "Other", {}, true),
        To("/o", kPeerInterface, "Ping", {}, true), To("/elsewhere", "", "Introspect", {}, true)}) {
    SCOPED_TRACE(call.path + " " + call.interface + "." + call.member);
    WireAnswer answer = AnswerToCall(call);
    EXPECT_TRUE(answer.parsed);
    EXPECT_TRUE(answer.was_call);
    EXPECT_FALSE(answer.reply.has_value());
    EXPECT_EQ(answer.drop_line, "");
  }
}

// A handler's result that cannot form a valid message must not reach the caller. The answer then
// holds no reply, only one line that names the member, the object and the reason.
TEST_F(WireTest, InvalidReplyIsDroppedWithOneReportLine) {
  struct Case {
    const char* interface;  // as the call names it
    const char* member;
    const char* reported;  // the interface the line names
  };
  // Where the call names no interface, the line still reports x.One, the interface in which the
  // member was found.
  const Case cases[] = {
      {"x.One", "BadPath", "x.One"},        {"", "BadPath", "x.One"},
      {"x.One", "BadPathInArray", "x.One"}, {"x.One", "BadPathInProperties", "x.One"},
      {"x.One", "BadUtf8", "x.One"},        {"", "WrongSignature", "x.One"},
      {"x.One", "TooDeep", "x.One"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.interface) + "." + c.member);
    WireAnswer answer = AnswerToCall(To("/o", c.interface, c.member));
    EXPECT_TRUE(answer.was_call);
    // Any reply fails this case; the inner check only adds whether the bytes sent were a message
    // at all.
    if (answer.reply) {
      EXPECT_TRUE(IsValidMessage(*answer.reply)) << "sent bytes that are not a message";
      ADD_FAILURE() << "an invalid reply was sent";
    }
    const std::string prefix = std::string("dbus: dropping invalid reply to ") + c.reported + "." +
                               c.member + " on obj /o: ";
    const std::string& line = answer.drop_line;
    // Demands at least one character of reason between the prefix and the newline, and makes the
    // substr and back calls below valid.
    ASSERT_GT(line.size(), prefix.size() + 1) << line;
    EXPECT_EQ(line.substr(0, prefix.size()), prefix);
    EXPECT_EQ(line.back(), '\n');
    // One line: the reason holds no line break of its own.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

// Feeds our own method return and error back in. Both parse as messages, but replies are not to be
// answered.
TEST_F(WireTest, MessagesThatAreNotCallsGetNothing) {
  WireAnswer ok = AnswerToCall(To("/o", "x.One", "Echo", {Value::String("x")}));
  WireAnswer error = AnswerToCall(To("/o", "x.One", "Nope"));
  ASSERT_TRUE(ok.reply && error.reply);
  // The pointers refer to the strings inside ok and error, which outlive the loop.
  for (const std::string* bytes : {&*ok.reply, &*error.reply}) {
    WireAnswer answer = AnswerWireMessage(table_, *bytes);
    EXPECT_TRUE(answer.parsed);
    EXPECT_FALSE(answer.was_call);
    EXPECT_FALSE(answer.reply.has_value());
    EXPECT_EQ(answer.drop_line, "");
  }
}

// The unchanged call is shown to parse first, so a refusal of an altered copy comes from its
// alteration.
TEST_F(WireTest, BytesThatAreNotAMessageAreNotParsed) {
  Result<std::string> call =
      MarshalMethodCall(To("/o", "x.One", "Echo", {Value::String("hello")}), 7, ":1.5");
  ASSERT_TRUE(call.ok());
  const std::string valid = *call;
  ASSERT_TRUE(AnswerWireMessage(table_, valid).parsed);
  const std::size_t text = valid.find("hello");
  ASSERT_NE(text, std::string::npos);

  // Overwrites bytes in place and keeps the size, so the other offsets and lengths stay as they
  // were.
  auto with = [&valid](std::size_t at, std::string_view bytes) {
    std::string b = valid;
    b.replace(at, bytes.size(), bytes);
    return b;
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Offsets 0, 1, 3, 4 and 8 hold byte order, type, version, body length and serial. The body is
  // 10 bytes: a four-byte length, "hello" and its NUL. On a little-endian host, adding 1 to byte 4
  // thus declares 11. text + 5 is that NUL. Replacements holding zeros pass an explicit size,
  // since a C string would end at the first one.
  const Case cases[] = {
      {"empty", ""},
      {"one byte", "l"},
      {"zeros", std::string(64, '\0')},
      {"text", "this is not a D-Bus message, only some text of about the right size"},
      {"truncated by one byte", valid.substr(0, valid.size() - 1)},
      {"only the fixed header", valid.substr(0, 16)},
      {"unknown byte order", with(0, "x")},
      {"message type 0", with(1, std::string_view("\0", 1))},
      {"protocol version 2", with(3, "\2")},
      {"body longer than the bytes", with(4, std::string(1, static_cast<char>(valid[4] + 1)))},
      {"serial 0", with(8, std::string_view("\0\0\0\0", 4))},
      {"invalid UTF-8 in the string argument", with(text + 1, "\xff")},
      {"string argument without its NUL", with(text + 5, "x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireAnswer answer = AnswerWireMessage(table_, c.bytes);
    EXPECT_FALSE(answer.parsed);
    EXPECT_FALSE(answer.was_call);
    EXPECT_FALSE(answer.reply.has_value());
    EXPECT_EQ(answer.drop_line, "");
    // libdbus must refuse the same bytes, which keeps a row from demanding more than libdbus does.
    EXPECT_FALSE(IsValidMessage(c.bytes));
  }
}

}  // namespace
}  // namespace bus
