// The dispatch rules of ObjectTable, on fake members that log their runs.
#include "bus/dispatch/object_table.h"

#include <cstddef>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bus/bus_error.h"
#include "tests/support/cases.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/printers.h"

namespace bus {
namespace {

using loopback::Call;
using loopback::DispatchValues;
using loopback::Outcome;
using loopback::ValueMember;

// Each table here is built with this id, and the Peer test expects GetMachineId to give it back
// unchanged.
constexpr char kMachineId[] = "0123456789abcdef0123456789abcdef";
// Typed as size_t, so that products such as 64 * kMiB + 1 are computed in the type the byte array
// sizes use.
constexpr std::size_t kMiB = std::size_t{1} << 20;

// What a dispatch must give: results, or an error by name and message.
struct Expect {
  // Compared only when error_name is empty; an empty list then means success with no values, not
  // "don't care".
  Value::List results;
  // Decides which kind of outcome is wanted: empty for results, anything else for an error.
  std::string error_name;
  std::string error_message;
};

Expect Results(Value::List v) { return {std::move(v), "", ""}; }
// The error must have a name, since ExpectOutcome reads an empty one as a wish for results.
Expect Error(const BusError& e) { return {{}, e.name, e.message}; }

// A fatal check in here returns from this helper only, so the calling test goes on to its next
// expectation. The ok() checks have to be fatal because the lines after them read the result or
// the error, and just one of the two is there.
void ExpectOutcome(const Outcome& out, const Expect& want) {
  EXPECT_EQ(out.drop_reason, "");
  if (want.error_name.empty()) {
    ASSERT_TRUE(out.result.ok()) << out.result.error().name << ": " << out.result.error().message;
    // Comparing signatures first makes a wrong type show up as two short strings, ahead of the
    // full values.
    EXPECT_EQ(SignatureOf(*out.result), SignatureOf(want.results));
    EXPECT_EQ(*out.result, want.results);
  } else {
    ASSERT_FALSE(out.result.ok()) << "got results " << SignatureOf(*out.result);
    EXPECT_EQ(out.result.error().name, want.error_name);
    EXPECT_EQ(out.result.error().message, want.error_message);
  }
}

// An empty interface stands for a call that names none, which the table must resolve by member
// name alone.
Call MakeCall(std::string path, std::string interface, std::string member, Value::List args = {}) {
  return Call{std::move(path), std::move(interface), std::move(member), std::move(args)};
}

// "/a/b" carries x.One and x.Two, "/a/c" another x.One; "/a/bb", "/a/bxy/z",
// "/ab" and "/a/b/d/e" exist to test where child segments end.
class DispatchTest : public ::testing::Test {
 protected:
  // The handlers registered here hold a pointer to this fixture and append to ran_ when they run,
  // so the table must not be used after the fixture is gone.
  DispatchTest() : table_(kMachineId) {
    table_.Register("/a/b", "x.One",
                    {Logged("x.One.Echo@/a/b", "Echo", "s", "s", [](Value::List&& a) { return a; }),
                     Logged("x.One.Add@/a/b", "Add", "ii", "i", [](Value::List&& a) {
                       // Indexing without a size check relies on the table having matched the
                       // arguments against "ii" before it runs the handler; the ArgsPartlyWrong
                       // case holds it to that.
                       return Value::List{Value::Int32(a[0].as_int32() + a[1].as_int32())};
                     })});
    // Registered by a second call for the same path, which has to leave x.One in place. Count
    // gives 2 here and 3 at the paths below, so the value also tells which object answered.
    table_.Register("/a/b", "x.Two",
                    {Logged("x.Two.Count@/a/b", "Count", "", "u",
                            [](Value::List&&) { return Value::List{Value::Uint32(2)}; })});
    // Same interface name as at "/a/b" but with a different member, so a lookup that ignored the
    // path would find Echo here and fail the cases that expect UnknownMethod.
    table_.Register(
        "/a/c", "x.One",
        {Logged("x.One.Other@/a/c", "Other", "", "", [](Value::List&&) { return Value::List{}; })});
    // "/a/bxy" and "/a/b/d" are themselves never registered: they exist just as steps on the way
    // to "z" and "e", and must still be listed as children.
    for (const char* path : {"/a/bb", "/a/bxy/z", "/ab", "/a/b/d/e"}) {
      table_.Register(path, "x.Two",
                      {Logged("x.Two.Count@" + std::string(path), "Count", "", "u",
                              [](Value::List&&) { return Value::List{Value::Uint32(3)}; })});
    }
  }

  // Wraps body so that each run leaves its id in ran_. The body is a plain function pointer, so
  // only lambdas without captures fit; whatever needs state has to go through ValueMember
  // directly.
  Member Logged(std::string id, std::string name, std::string in, std::string out,
                Value::List (*body)(Value::List&&)) {
    return ValueMember(std::move(name), std::move(in), std::move(out),
                       [this, id = std::move(id), body](Value::List&& args) -> Result<Value::List> {
                         // Logged before the body runs, and copied rather than moved, so that a
                         // second run logs the same id again.
                         ran_.push_back(id);
                         return body(std::move(args));
                       });
  }

  ObjectTable table_;
  // Ids in the order the handlers ran. GoogleTest builds a new fixture for each test, so it starts
  // empty every time.
  std::vector<std::string> ran_;
};

// One call with the answer it must get and the handler it may run.
struct DispatchCase {
  const char* name;
  Call call;
  const char* ran;  // the handler that must run, or nullptr for none
  Expect want;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DispatchCase; without it a failure would print the raw bytes of the parameter.
void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

// The rows fix which error wins. An interface absent at the path gives UnknownInterface, and a
// member absent from a present interface, or from all of them when none is named, gives
// UnknownMethod. So Count at "/a/c" is UnknownInterface when asked through x.Two and UnknownMethod
// when no interface is given. Arguments matter only once the member is found, and must match its
// signature exactly: a string inside a variant is not taken for "s".
const DispatchCase kDispatchCases[] = {
    {"ByInterfaceAndMember", MakeCall("/a/b", "x.One", "Echo", {Value::String("hi")}),
     "x.One.Echo@/a/b", Results({Value::String("hi")})},
    {"SecondInterfaceByName", MakeCall("/a/b", "x.Two", "Count"), "x.Two.Count@/a/b",
     Results({Value::Uint32(2)})},
    {"NoInterfaceByMemberOfFirstInterface",
     MakeCall("/a/b", "", "Add", {Value::Int32(2), Value::Int32(3)}), "x.One.Add@/a/b",
     Results({Value::Int32(5)})},
    {"NoInterfaceByMemberOfSecondInterface", MakeCall("/a/b", "", "Count"), "x.Two.Count@/a/b",
     Results({Value::Uint32(2)})},
    {"SamePathOtherObjectKeepsItsOwnMembers", MakeCall("/a/c", "x.One", "Other"),
     "x.One.Other@/a/c", Results({})},
    {"MemberOfAnotherInterfaceAtThePath", MakeCall("/a/b", "x.Two", "Echo", {Value::String("")}),
     nullptr, Error(BusError::UnknownMethod("Echo"))},
    {"MemberOfTheInterfaceAtAnotherPath", MakeCall("/a/c", "x.One", "Echo", {Value::String("")}),
     nullptr, Error(BusError::UnknownMethod("Echo"))},
    {"MemberAtAnotherPathWithoutInterface", MakeCall("/a/c", "", "Count"), nullptr,
     Error(BusError::UnknownMethod("Count"))},
    {"UnknownMemberWithoutInterface", MakeCall("/a/b", "", "Nope"), nullptr,
     Error(BusError::UnknownMethod("Nope"))},
    {"UnregisteredInterface", MakeCall("/a/b", "x.Three", "Echo", {Value::String("")}), nullptr,
     Error(BusError::UnknownInterface("x.Three"))},
    {"InterfaceRegisteredOnlyElsewhere", MakeCall("/a/c", "x.Two", "Count"), nullptr,
     Error(BusError::UnknownInterface("x.Two"))},
    {"IntrospectableNotRegisteredAtARegisteredPath",
     MakeCall("/a/b", kIntrospectableInterface, "Introspect"), nullptr,
     Error(BusError::UnknownInterface(kIntrospectableInterface))},
    {"IntrospectWithoutInterfaceAtARegisteredPath", MakeCall("/a/b", "", "Introspect"), nullptr,
     Error(BusError::UnknownMethod("Introspect"))},
    {"PingWithoutInterfaceAtARegisteredPath", MakeCall("/a/b", "", "Ping"), nullptr,
     Error(BusError::UnknownMethod("Ping"))},
    {"GetMachineIdWithoutInterfaceAtARegisteredPath", MakeCall("/a/b", "", "GetMachineId"), nullptr,
     Error(BusError::UnknownMethod("GetMachineId"))},
    {"ArgsOfAnotherType", MakeCall("/a/b", "x.One", "Echo", {Value::Int32(1)}), nullptr,
     Error(BusError::InvalidArgs())},
    {"ArgsMissing", MakeCall("/a/b", "x.One", "Echo"), nullptr, Error(BusError::InvalidArgs())},
    {"ArgsExtra", MakeCall("/a/b", "x.One", "Echo", {Value::String("a"), Value::String("b")}),
     nullptr, Error(BusError::InvalidArgs())},
    {"ArgsWrappedInAVariant",
     MakeCall("/a/b", "x.One", "Echo", {Value::Variant(Value::String("a"))}), nullptr,
     Error(BusError::InvalidArgs())},
    {"ArgsOfANoArgMember", MakeCall("/a/b", "", "Count", {Value::Uint32(1)}), nullptr,
     Error(BusError::InvalidArgs())},
    {"ArgsPartlyWrong", MakeCall("/a/b", "", "Add", {Value::Int32(1), Value::Uint32(1)}), nullptr,
     Error(BusError::InvalidArgs())},
    {"UnregisteredPathOtherMember", MakeCall("/a", "", "Echo", {Value::String("")}), nullptr,
     Error(BusError::UnknownMethod("Echo"))},
    {"UnregisteredPathIntrospectableOtherMember",
     MakeCall("/a", kIntrospectableInterface, "GetAll"), nullptr,
     Error(BusError::UnknownMethod("GetAll"))},
    {"UnregisteredPathOtherInterface", MakeCall("/a", "x.One", "Echo", {Value::String("")}),
     nullptr, Error(BusError::UnknownInterface("x.One"))},
    {"UnregisteredPathIntrospectOfOtherInterface", MakeCall("/zzz", "x.One", "Introspect"), nullptr,
     Error(BusError::UnknownInterface("x.One"))},
    {"UnregisteredPathIntrospectWithArgs", MakeCall("/a", "", "Introspect", {Value::String("")}),
     nullptr, Error(BusError::InvalidArgs())},
};

// Deriving from the fixture gives each row a newly filled table and an empty log, so rows can't
// affect one another.
class DispatchRules : public DispatchTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(DispatchRules, AnswerAndHandlerRun) {
  const DispatchCase& c = GetParam();
  ExpectOutcome(DispatchValues(table_, c.call), c.want);
  if (c.ran) {
    // The whole log is compared, so a handler that ran twice, or a second one that ran as well,
    // fails the case too.
    EXPECT_EQ(ran_, std::vector<std::string>{c.ran});
  } else {
    // A refused call must be turned down before any handler starts, not after one has run and had
    // its effect.
    EXPECT_EQ(ran_, std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, DispatchRules, ::testing::ValuesIn(kDispatchCases),
                         testing_support::CaseName<DispatchCase>);

// The paths mix registered ones, ancestors of registered ones and "/zzz", which has nothing at or
// below it; the Peer interface has to answer the same on all of them.
TEST_F(DispatchTest, PeerAnswersOnEveryPathBeforeAnyObject) {
  for (const char* path : {"/a/b", "/a/c", "/", "/a", "/zzz", "/a/b/d/e"}) {
    SCOPED_TRACE(path);
    ExpectOutcome(DispatchValues(table_, MakeCall(path, kPeerInterface, "Ping")), Results({}));
    ExpectOutcome(DispatchValues(table_, MakeCall(path, kPeerInterface, "GetMachineId")),
                  Results({Value::String(kMachineId)}));
    // Echo and Count are real members at "/a/b", so if the Peer interface fell through to the
    // object there, this would return results or InvalidArgs instead of UnknownMethod.
    ExpectOutcome(
        DispatchValues(table_, MakeCall(path, kPeerInterface, "Echo", {Value::String("")})),
        Error(BusError::UnknownMethod("Echo")));
    ExpectOutcome(DispatchValues(table_, MakeCall(path, kPeerInterface, "Count")),
                  Error(BusError::UnknownMethod("Count")));
  }
  EXPECT_EQ(ran_, std::vector<std::string>{});
}

// The child names in a generated document, after checking its exact framing;
// a name listed twice is a failure.
::testing::AssertionResult ChildrenOf(const std::string& doc, std::set<std::string>* names) {
  const std::string head = "<node>", tail = "\n</node>", open = "\n\t<node name=\"", close = "\"/>";
  // The size check comes first: it keeps the subtraction below from wrapping around and stops head
  // and tail from matching overlapping text in a short document.
  if (doc.size() < head.size() + tail.size() || doc.compare(0, head.size(), head) != 0 ||
      doc.compare(doc.size() - tail.size(), tail.size(), tail) != 0) {
    return ::testing::AssertionFailure() << "bad framing: " << doc;
  }
  // Children fill the bytes from pos up to end. With none, the document is 14 bytes, head 6 and
  // tail 8, so pos and end are both 6 and the loop is skipped. A single child "e" adds 14 + 1 + 3
  // bytes, making end 24, and pos moves from 6 to 20 and then to 24.
  std::size_t pos = head.size();
  const std::size_t end = doc.size() - tail.size();
  while (pos < end) {
    // Each child must begin exactly where the last one ended, so stray text or other whitespace
    // between them is a failure.
    if (doc.compare(pos, open.size(), open) != 0) {
      return ::testing::AssertionFailure() << "bad child at " << pos << ": " << doc;
    }
    pos += open.size();
    const std::size_t stop = doc.find(close, pos);
    if (stop == std::string::npos || stop > end) {
      return ::testing::AssertionFailure() << "unterminated child: " << doc;
    }
    // Names are added to whatever the set already holds, so callers must pass an empty one, or a
    // name left from an earlier document would count as a duplicate.
    if (!names->insert(doc.substr(pos, stop - pos)).second) {
      return ::testing::AssertionFailure() << "child listed twice: " << doc;
    }
    pos = stop + close.size();
  }
  return ::testing::AssertionSuccess();
}

// An unregistered path with nothing below it, such as "/zzz", still gets a document, just an empty
// one, rather than an error.
TEST_F(DispatchTest, IntrospectOnUnregisteredPathListsNextSegments) {
  struct Case {
    const char* path;
    std::set<std::string> children;
  };
  // Only the segment right after the path counts: for "/a", the object "/a/bxy/z" gives "bxy", and
  // "/ab" gives nothing because its first segment is "ab".
  const Case cases[] = {
      {"/", {"a", "ab"}},
      // "b" once although both "/a/b" and "/a/b/d/e" lie below it.
      {"/a", {"b", "bb", "bxy", "c"}},
      {"/a/b/d", {"e"}},
      {"/a/b/x", {}},
      {"/a/b/d/e/f", {}},
      {"/a/bb/z", {}},
      {"/a/bxy", {"z"}},
      {"/zzz", {}},
  };
  for (const Case& c : cases) {
    // Introspect must be answered alike whether the call names its interface or leaves it out.
    for (const char* interface : {"", kIntrospectableInterface}) {
      SCOPED_TRACE(std::string(c.path) + " via '" + interface + "'");
      Outcome out = DispatchValues(table_, MakeCall(c.path, interface, "Introspect"));
      EXPECT_EQ(out.drop_reason, "");
      ASSERT_TRUE(out.result.ok()) << out.result.error().message;
      // Fatal, because front().as_string() below needs a first value that is a string.
      ASSERT_EQ(SignatureOf(*out.result), "s");
      std::set<std::string> names;
      ASSERT_TRUE(ChildrenOf(out.result->front().as_string(), &names));
      EXPECT_EQ(names, c.children);
    }
  }
  // Pins the exact text for a path without children, taken straight from the table rather than
  // through a dispatch.
  EXPECT_EQ(table_.ChildNodesDocument("/a/b/x"), "<node>\n</node>");
  EXPECT_EQ(ran_, std::vector<std::string>{});
}

TEST_F(DispatchTest, ChildSegmentsStopAtSegmentBoundaries) {
  // "/a/bb" and "/a/bxy" are siblings of "/a/b", not below it.
  std::set<std::string> names;
  // Asked of the table directly, since "/a/b" is registered without the Introspectable interface
  // and a dispatched Introspect gets an error there. "d" comes from "/a/b/d/e", though "/a/b/d"
  // holds no object.
  ASSERT_TRUE(ChildrenOf(table_.ChildNodesDocument("/a/b"), &names));
  EXPECT_EQ(names, (std::set<std::string>{"d"}));
}

// Ignores its arguments and returns a copy of results on every run, so one member can be called
// repeatedly. The table still checks the arguments against in.
Member Constant(std::string name, std::string in, std::string out, Value::List results) {
  return ValueMember(
      std::move(name), std::move(in), std::move(out),
      [results = std::move(results)](Value::List&&) -> Result<Value::List> { return results; });
}

// Registering replaces per path and interface: the second x.One list stands in full for the first
// instead of being merged with it, while x.Two is added beside it.
TEST(ObjectTableRegister, SameInterfaceAgainReplacesItsMembersAndAnotherAdds) {
  ObjectTable table(kMachineId);
  table.Register("/r", "x.One",
                 {Constant("Old", "", "s", {Value::String("old")}), Constant("Kept", "s", "", {})});
  // Kept stays under the same name but now takes "i" instead of "s", which shows whether the
  // member itself was swapped or only new names were added.
  table.Register("/r", "x.One",
                 {Constant("New", "", "s", {Value::String("new")}), Constant("Kept", "i", "", {})});
  ExpectOutcome(DispatchValues(table, MakeCall("/r", "x.One", "Old")),
                Error(BusError::UnknownMethod("Old")));
  // Asked again without an interface, as the search by member name must not find the replaced
  // member either.
  ExpectOutcome(DispatchValues(table, MakeCall("/r", "", "Old")),
                Error(BusError::UnknownMethod("Old")));
  ExpectOutcome(DispatchValues(table, MakeCall("/r", "x.One", "New")),
                Results({Value::String("new")}));
  // The replacement's signature holds, not the old one.
  ExpectOutcome(DispatchValues(table, MakeCall("/r", "x.One", "Kept", {Value::String("")})),
                Error(BusError::InvalidArgs()));
  ExpectOutcome(DispatchValues(table, MakeCall("/r", "x.One", "Kept", {Value::Int32(0)})),
                Results({}));

  table.Register("/r", "x.Two", {Constant("Added", "", "u", {Value::Uint32(1)})});
  ExpectOutcome(DispatchValues(table, MakeCall("/r", "x.Two", "Added")),
                Results({Value::Uint32(1)}));
  ExpectOutcome(DispatchValues(table, MakeCall("/r", "", "Added")), Results({Value::Uint32(1)}));
  ExpectOutcome(DispatchValues(table, MakeCall("/r", "x.One", "New")),
                Results({Value::String("new")}));
  // Sharing a path does not merge the two interfaces: Added belongs to x.Two and stays unknown
  // under x.One.
  ExpectOutcome(DispatchValues(table, MakeCall("/r", "x.One", "Added")),
                Error(BusError::UnknownMethod("Added")));
}

// Not derived from std::exception, so a handler guard that caught only that base would let it
// through.
struct CustomFault {};

TEST(ObjectTableHandlers, ThrowingHandlerGivesFailedAndTheTableStillServes) {
  struct Case {
    const char* name;
    void (*thrower)();
  };
  const Case cases[] = {
      {"runtime_error", [] { throw std::runtime_error("boom"); }},
      {"bad_alloc", [] { throw std::bad_alloc(); }},
      {"int", [] { throw 42; }},
      {"non-std class", [] { throw CustomFault{}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectTable table(kMachineId);
    // The handler refers to c by reference, which holds because the table lives for one pass of
    // the loop and c outlives it.
    table.Register("/t", "x.T",
                   {ValueMember("Throw", "", "s",
                                [&c](Value::List&&) -> Result<Value::List> {
                                  c.thrower();
                                  return Value::List{Value::String("unreached")};
                                }),
                    Constant("Fine", "", "s", {Value::String("ok")})});
    // Declared outside the try block so that the checks after it can read the outcome.
    Outcome out;
    try {
      out = DispatchValues(table, MakeCall("/t", "x.T", "Throw"));
    } catch (...) {
      ADD_FAILURE() << "the exception left Dispatch";
      // Nothing was assigned to out when the exception escaped, so the remaining checks would say
      // nothing about this case.
      continue;
    }
    EXPECT_EQ(out.drop_reason, "");
    ASSERT_FALSE(out.result.ok());
    // Only the error's name is fixed; its message is left open.
    EXPECT_EQ(out.result.error().name, errors::kFailed);
    // The same table is used again, to show that the exception did not leave it unable to
    // dispatch.
    ExpectOutcome(DispatchValues(table, MakeCall("/t", "x.T", "Fine")),
                  Results({Value::String("ok")}));
  }
}

TEST(ObjectTableHandlers, ResultsNotMatchingTheOutSignatureAreDropped) {
  struct Case {
    const char* out_signature;
    Value::List results;
  };
  // Beyond wrong counts and plain wrong types: a bare string is not wrapped to fit "v", an empty
  // "a{ss}" array does not pass for "a{sv}" though it has no entries to differ, and one wrong
  // field inside a struct, an object path in place of the final string, is enough.
  const Case cases[] = {
      {"s", {}},
      {"s", {Value::Int32(1)}},
      {"s", {Value::String("a"), Value::String("b")}},
      {"", {Value::String("a")}},
      {"v", {Value::String("a")}},
      {"a{sv}", {Value::Array("{ss}", {})}},
      {"(oayays)",
       {Value::Struct({Value::ObjectPath("/s"), Value::ByteArray({}), Value::ByteArray({}),
                       Value::ObjectPath("/t")})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("out \"" + std::string(c.out_signature) + "\", got \"" + SignatureOf(c.results) +
                 "\"");
    ObjectTable table(kMachineId);
    table.Register("/t", "x.T", {Constant("M", "", c.out_signature, c.results)});
    Outcome out = DispatchValues(table, MakeCall("/t", "x.T", "M"));
    // Any reason will do; the test does not depend on its wording.
    EXPECT_NE(out.drop_reason, "");
  }
}

TEST(ObjectTableHandlers, HandlerErrorPassesThroughWhateverTheOutSignature) {
  ObjectTable table(kMachineId);
  const BusError refused{"org.freedesktop.Secret.Error.NoSuchObject", "No such item"};
  table.Register("/t", "x.T",
                 {ValueMember("M", "s", "ao", [&refused](Value::List&&) -> Result<Value::List> {
                   // The declared "ao" describes successful results only, so an error must reach
                   // the caller with its name and message untouched.
                   return refused;
                 })});
  ExpectOutcome(DispatchValues(table, MakeCall("/t", "x.T", "M", {Value::String("")})),
                Error(refused));
}

// Results are built per case and freed after it: the large ones take
// hundreds of MiB.
TEST(ObjectTableHandlers, OversizedRepliesAreDroppedAndJustUnderTheLimitsAreNot) {
  struct Case {
    const char* name;
    std::vector<std::size_t> byte_arrays;  // one "ay" of each size
    bool dropped;
  };
  // Two limits apply separately. One array may hold exactly 64 MiB, and a single byte more drops
  // the reply, also when that array is not the first. Two arrays of 60 MiB make 120 and pass;
  // three make 180, over 128, and are dropped though each is within its own limit.
  const Case cases[] = {
      {"array at 64 MiB", {64 * kMiB}, false},
      {"array over 64 MiB", {64 * kMiB + 1}, true},
      {"array over 64 MiB after others", {10, 64 * kMiB + 1}, true},
      {"two 60 MiB arrays", {60 * kMiB, 60 * kMiB}, false},
      {"three 60 MiB arrays, over 128 MiB", {60 * kMiB, 60 * kMiB, 60 * kMiB}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One "ay" for each array, so three sizes give "ayayay". The declared signature fits the
    // results in every case, which leaves size as the only ground for a drop.
    std::string out_signature;
    for (std::size_t i = 0; i < c.byte_arrays.size(); ++i) out_signature += "ay";
    ObjectTable table(kMachineId);
    table.Register(
        "/t", "x.T",
        {ValueMember("Big", "", out_signature, [&c](Value::List&&) -> Result<Value::List> {
          // Built when the handler runs, so the case table holds only sizes and the memory is
          // needed for one case at a time.
          Value::List body;
          for (std::size_t n : c.byte_arrays) {
            body.push_back(Value::ByteArray(Value::Bytes(n, 0x5a)));
          }
          return body;
        })});
    Outcome out = DispatchValues(table, MakeCall("/t", "x.T", "Big"));
    if (c.dropped) {
      EXPECT_NE(out.drop_reason, "");
    } else {
      EXPECT_EQ(out.drop_reason, "");
      ASSERT_TRUE(out.result.ok());
      // Checks the types only; the contents of the large arrays are not compared.
      EXPECT_EQ(SignatureOf(*out.result), out_signature);
    }
  }
}

}  // namespace
}  // namespace bus
