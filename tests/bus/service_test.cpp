// The service object's members, called over the bus.
#include <gtest/gtest.h>

#include "tests/support/bus_fixture/daemon.h"
#include "tests/support/bus_fixture/running_daemon.h"
#include "tests/support/calls.h"
#include "tests/support/names.h"
#include "tests/support/printers.h"
#include "tests/support/process/tools.h"
#include "tests/support/values.h"

namespace testing_support {
namespace {

using std::chrono::seconds;

// Tests on this fixture share a daemon with others, so they cannot count on an empty store or on
// fixed collection numbers, and a name they bind should be one no other test reads.
class Service : public SharedDaemonTest {};
// For checks that hold only from a known start: the exact stdout, collection numbers counted from
// 1, a search with nothing stored.
class FreshService : public FreshDaemonTest {};

// One input for the echo test: `what` labels the case in a failure, and `inner` is the value
// before the test wraps it in a variant.
struct VariantCase {
  const char* what;
  Value inner;
};

TEST_F(Service, OpenSessionPlainEchoesTheInputVariant) {
  const VariantCase cases[] = {
      {"string", Value::String("x")},
      {"empty string", Value::String("")},
      {"uint32", Value::Uint32(7)},
      {"bool", Value::Bool(true)},
      {"double", Value::Double(-2.5)},
      {"object path", Value::ObjectPath("/a/b")},
      {"byte array", Value::ByteArray({1, 2, 3})},
      {"string array", Value::StringArray({"a", "", "c"})},
      {"empty string array", Value::StringArray({})},
      {"nested a{sv}", Properties({{"k", Value::String("v")},
                                   {"inner", Properties({{"n", Value::Int64(-1)}})},
                                   {"empty", Properties({})}})},
      {"(ayv)", Value::Struct({Value::ByteArray({9, 0}), Value::Variant(Value::Uint16(5))})},
      {"variant of a variant", Value::Variant(Value::Variant(Value::Int32(42)))},
  };
  for (const VariantCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets one more variant level here, so the last one travels as three nested variants
    // around the int32 and must come back with none of them dropped.
    const Value input = Value::Variant(c.inner);
    CallResult r = client().Call(ServiceCall("OpenSession", {Value::String("PLAIN"), input}));
    ASSERT_TRUE(r.ok()) << ToText(r);
    EXPECT_EQ(client().last_reply_signature(), "vo");
    // Stops the test before the indexing below could run past a short reply.
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0], input);
    EXPECT_EQ((*r)[1], Value::ObjectPath(kSessionPath));
  }
}

TEST_F(FreshService, OpenSessionWritesOneLinePerPlainSessionOnly) {
  const Value input = Value::Variant(Value::String(""));
  // The algorithm name is matched exactly: lower-case "plain" and the empty string are refused
  // just as "AES" is. These calls run first, so a line printed for one of them would break the
  // comparison of the whole output at the end.
  for (const char* algorithm : {"plain", "AES", "dh-ietf1024-sha256-aes128-cbc-pkcs7", ""}) {
    SCOPED_TRACE(algorithm);
    CallResult r = client().Call(ServiceCall("OpenSession", {Value::String(algorithm), input}));
    EXPECT_EQ(ErrorOf(r), BusError::Failed("only PLAIN is supported"));
  }
  constexpr int kSessions = 3;
  for (int i = 0; i < kSessions; ++i) {
    CallResult r = client().Call(ServiceCall("OpenSession", {Value::String("PLAIN"), input}));
    ASSERT_TRUE(r.ok()) << ToText(r);
  }
  // A reply over the bus does not prove that the printed line has already been captured, so wait
  // up to ten seconds for the third one.
  ASSERT_TRUE(WaitForStdoutLineCount(*daemon().process, kSessionPath, kSessions, seconds(10)))
      << daemon().process->StdoutText();
  daemon().process->Kill();  // so that the captured output is complete
  // With kSessions at 3 this is the startup line followed by three session path lines. Comparing
  // for equality also catches extra output, which a count of matching lines would miss.
  std::string want = std::string(kStartupLine) + "\n";
  for (int i = 0; i < kSessions; ++i) want += std::string(kSessionPath) + "\n";
  EXPECT_EQ(daemon().process->StdoutText(), want);
}

TEST_F(FreshService, CreateCollectionNumbersFromOneAndBindsTheAlias) {
  // The order of the rows matters, because the number in each path is the position of the creating
  // call.
  const struct {
    const char* alias;
    const char* path;
  } cases[] = {
      {"first", "/org/freedesktop/secrets/collection/1"},
      {"second", "/org/freedesktop/secrets/collection/2"},
      {"", "/org/freedesktop/secrets/collection/3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    CallResult r = client().Call(
        ServiceCall("CreateCollection",
                    {Properties({{"org.freedesktop.Secret.Collection.Label", Value::String("l")}}),
                     Value::String(c.alias)}));
    // The second path is the prompt; "/" says that none is needed.
    EXPECT_TRUE(RepliedWith(r, {Value::ObjectPath(c.path), Value::ObjectPath("/")}));
    EXPECT_EQ(client().last_reply_signature(), "oo");
  }
  // Read back only after all three creations, so that a later one overwriting an earlier alias
  // would show. The empty alias is bound like the others and yields collection 3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    CallResult r = client().Call(ServiceCall("ReadAlias", {Value::String(c.alias)}));
    EXPECT_TRUE(RepliedWith(r, {Value::ObjectPath(c.path)}));
  }
}

TEST_F(Service, ReadAliasKnowsOnlyBoundNames) {
  CallResult bound = client().Call(ServiceCall("ReadAlias", {Value::String("default")}));
  EXPECT_TRUE(RepliedWith(bound, {Value::ObjectPath(kDefaultAliasPath)}));
  EXPECT_EQ(client().last_reply_signature(), "o");

  // Lookup is exact: a different case or a trailing blank makes another name, which gets an error
  // and not a "/" path.
  for (const char* name : {"unbound", "Default", "default "}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ErrorOf(client().Call(ServiceCall("ReadAlias", {Value::String(name)}))),
              BusError::NoSuchObject());
  }
}

TEST_F(Service, SetAliasBindsTheNameToThePath) {
  CallResult set = client().Call(
      ServiceCall("SetAlias", {Value::String("set-alias-test"), Value::ObjectPath("/")}));
  ASSERT_TRUE(set.ok()) << ToText(set);
  EXPECT_TRUE(set->empty());
  EXPECT_EQ(client().last_reply_signature(), "");

  // "/" is stored like any other path: reading the alias gives it back instead of the NoSuchObject
  // error an unbound name gets.
  CallResult read = client().Call(ServiceCall("ReadAlias", {Value::String("set-alias-test")}));
  EXPECT_TRUE(RepliedWith(read, {Value::ObjectPath("/")}));
}

TEST_F(FreshService, SearchItemsOnAnEmptyDaemonFindsNothing) {
  // The empty query matches every item, so its empty result shows that the store holds nothing;
  // the second query covers a lookup by attribute.
  for (const Value& query : {Attributes({}), Attributes({{"k", "v"}})}) {
    SCOPED_TRACE(ToText(query));
    CallResult r = client().Call(ServiceCall("SearchItems", {query}));
    EXPECT_TRUE(RepliedWith(r, {Value::ObjectPathArray({}), Value::ObjectPathArray({})}));
    EXPECT_EQ(client().last_reply_signature(), "aoao");
  }
}

TEST_F(Service, UnlockAndLockReturnNothingAndNoPrompt) {
  // The reply is the same whether or not paths are passed: no object is listed as changed, and the
  // prompt is "/".
  const Value objects[] = {
      Value::ObjectPathArray({}),
      Value::ObjectPathArray({kCollectionPath, kCollectionPath + std::string("/1")})};
  for (const char* member : {"Unlock", "Lock"}) {
    for (const Value& o : objects) {
      SCOPED_TRACE(std::string(member) + " " + ToText(o));
      CallResult r = client().Call(ServiceCall(member, {o}));
      EXPECT_TRUE(RepliedWith(r, {Value::ObjectPathArray({}), Value::ObjectPath("/")}));
      EXPECT_EQ(client().last_reply_signature(), "aoo");
    }
  }
}

TEST_F(Service, GetSecretsReturnsNoSecrets) {
  // A real item is stored first, so the empty result below cannot be put down to an unknown path.
  CallResult stored = client().Call(CollectionCall(
      "CreateItem", CreateItemArgs(ItemProperties(Attributes({{"get-secrets", "1"}})))));
  ASSERT_TRUE(stored.ok()) << ToText(stored);
  const std::string item = (*stored)[0].as_string();

  CallResult r = client().Call(
      ServiceCall("GetSecrets", {Value::ObjectPathArray({item}), Value::ObjectPath(kSessionPath)}));
  ASSERT_TRUE(r.ok()) << ToText(r);
  EXPECT_EQ(client().last_reply_signature(), "a{o(oayays)}");
  // This counts the reply's arguments, which is one dictionary; the next check counts that
  // dictionary's entries.
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].array_size(), 0u);  // no secret leaves the daemon
}

}  // namespace
}  // namespace testing_support
