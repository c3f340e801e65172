// Callers that speak big-endian: the bus passes their bytes on unchanged,
// so the daemon reads both byte orders. Every member, called in big-endian
// on a fresh daemon, in order, gets exactly the reply a little-endian
// caller would.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "pkg/xml/introspection.h"
#include "tests/support/bus_fixture/running_daemon.h"
#include "tests/support/calls.h"
#include "tests/support/names.h"
#include "tests/support/printers.h"
#include "tests/support/raw/raw_client.h"
#include "tests/support/values.h"

namespace testing_support {
namespace {

using bus::wire::Endian;

// Each Step is one method call together with the reply it must get. The test sends the whole table
// over a single raw big-endian connection, one call at a time, and compares signature and values,
// or the error name. The steps share the state of one daemon, so an alias, item or label written
// by an early step is what later ones read. After the table, GetAll is checked by its keys, and
// the fixture's own client reads the label back to show that big-endian writes were stored as the
// right values.
struct Step {
  const char* what;
  const char* path;
  // Empty in the CreateItem and Get Items steps, which call the collection without naming an
  // interface.
  const char* interface;
  const char* member;
  Value::List args;
  // Left empty for a step that expects an error, where it is not looked at. Empty with a null
  // error means the reply must carry no values, as for Ping, SetAlias and Set.
  Value::List want;             // the reply's values, or
  const char* error = nullptr;  // the error reply's name
};

// Paths({}) is still typed: an empty array with signature ao, as a search without a match must
// return.
Value Paths(std::vector<std::string> paths) { return Value::ObjectPathArray(paths); }

// The steps expect exact object paths, such as collection/1 for the first CreateCollection, so no
// other test may have created anything on this daemon.
class BigEndian : public FreshDaemonTest {};

TEST_F(BigEndian, EveryMemberAnswersAsItWouldALittleEndianCaller) {
  // The byte order applies to this connection alone; client() stays little-endian for the last
  // check.
  auto raw = RawClient::Connect(daemon().bus->address(), Endian::kBig);
  ASSERT_TRUE(raw.ok()) << raw.error().message;
  // The path expected from the table's single CreateItem call, then used as input or expected
  // result by the search, lock and secret steps.
  const std::string item1 = ItemPath(1);
  // Most numbers here change when their bytes are swapped: Int16 -2 is 0xfffe, which read in the
  // wrong order is 0xfeff, or -257. The int64 array and the empty dictionary also cover alignment,
  // since both pad to 8 bytes after the array length, even with no elements.
  const Value every_basic_type = Value::Variant(
      Value::Struct({Value::Byte(0xfe), Value::Bool(true), Value::Int16(-2), Value::Uint16(0xfffe),
                     Value::Int32(-3), Value::Uint32(0xfffffffd), Value::Int64(-4),
                     Value::Uint64(0xfffffffffffffffcull), Value::Double(-1.5), Value::String("s"),
                     Value::ObjectPath("/o"), Value::Signature("a{sv}"),
                     Value::Array("x", {Value::Int64(1), Value::Int64(-1)}),
                     Value::Variant(Value::Array("{sv}", {}))}));
  // Order matters. ReadAlias of "x" must fail before SetAlias binds it and succeed after, and
  // CreateItem must precede the searches. The refused Set of a uint32 and the Delete come after
  // "renamed" is stored, so the label check at the end also shows that neither changed it.
  const Step steps[] = {
      {"Ping", "/", kPeerInterface, "Ping", {}, {}},
      {"OpenSession",
       kServicePath,
       kServiceInterface,
       "OpenSession",
       {Value::String("PLAIN"), Value::Variant(Value::String(""))},
       {Value::Variant(Value::String("")), Value::ObjectPath(kSessionPath)}},
      {"OpenSession echoes every basic type",
       kServicePath,
       kServiceInterface,
       "OpenSession",
       {Value::String("PLAIN"), every_basic_type},
       {every_basic_type, Value::ObjectPath(kSessionPath)}},
      {"OpenSession refuses plain",
       kServicePath,
       kServiceInterface,
       "OpenSession",
       {Value::String("plain"), Value::Variant(Value::String(""))},
       {},
       bus::errors::kFailed},
      {"CreateCollection",
       kServicePath,
       kServiceInterface,
       "CreateCollection",
       {Properties({}), Value::String("mine")},
       {Value::ObjectPath("/org/freedesktop/secrets/collection/1"), Value::ObjectPath("/")}},
      {"ReadAlias",
       kServicePath,
       kServiceInterface,
       "ReadAlias",
       {Value::String("mine")},
       {Value::ObjectPath("/org/freedesktop/secrets/collection/1")}},
      {"ReadAlias unbound",
       kServicePath,
       kServiceInterface,
       "ReadAlias",
       {Value::String("x")},
       {},
       bus::errors::kNoSuchObject},
      {"SetAlias",
       kServicePath,
       kServiceInterface,
       "SetAlias",
       {Value::String("x"), Value::ObjectPath("/")},
       {}},
      {"ReadAlias bound",
       kServicePath,
       kServiceInterface,
       "ReadAlias",
       {Value::String("x")},
       {Value::ObjectPath("/")}},
      {"CreateItem",
       kCollectionPath,
       "",
       "CreateItem",
       CreateItemArgs(ItemProperties(Attributes({{"k", "v"}, {"user", "alice"}}))),
       {Value::ObjectPath(item1), Value::ObjectPath("/")}},
      {"collection SearchItems",
       kCollectionPath,
       kPropertiesInterface,
       "SearchItems",
       {Attributes({{"k", "v"}})},
       {Paths({item1})}},
      {"service SearchItems",
       kServicePath,
       kServiceInterface,
       "SearchItems",
       {Attributes({{"user", "alice"}})},
       {Paths({item1}), Paths({})}},
      {"SearchItems without a match",
       kServicePath,
       kServiceInterface,
       "SearchItems",
       {Attributes({{"user", "Alice"}})},
       {Paths({}), Paths({})}},
      {"Unlock",
       kServicePath,
       kServiceInterface,
       "Unlock",
       {Paths({item1})},
       {Paths({}), Value::ObjectPath("/")}},
      {"Lock",
       kServicePath,
       kServiceInterface,
       "Lock",
       {Paths({item1})},
       {Paths({}), Value::ObjectPath("/")}},
      {"GetSecrets",
       kServicePath,
       kServiceInterface,
       "GetSecrets",
       {Paths({item1}), Value::ObjectPath(kSessionPath)},
       {Value::Array("{o(oayays)}", {})}},
      {"Set",
       kCollectionPath,
       kPropertiesInterface,
       "Set",
       {Value::String(kCollectionInterface), Value::String("Label"),
        Value::Variant(Value::String("renamed"))},
       {}},
      {"Get",
       kCollectionPath,
       kPropertiesInterface,
       "Get",
       {Value::String(kCollectionInterface), Value::String("Label")},
       {Value::Variant(Value::String("renamed"))}},
      {"Get Items",
       kCollectionPath,
       "",
       "Get",
       {Value::String(kCollectionInterface), Value::String("Items")},
       {Value::Variant(Paths({"/"}))}},
      {"Set a uint32",
       kCollectionPath,
       kPropertiesInterface,
       "Set",
       {Value::String(kCollectionInterface), Value::String("Label"),
        Value::Variant(Value::Uint32(1))},
       {},
       bus::errors::kFailed},
      {"Delete", kCollectionPath, kPropertiesInterface, "Delete", {}, {Value::ObjectPath("/")}},
      {"Introspect",
       kServicePath,
       kIntrospectableInterface,
       "Introspect",
       {},
       {Value::String(std::string(xml::IntrospectionDocument()))}},
      {"wrong arguments",
       kServicePath,
       kServiceInterface,
       "ReadAlias",
       {Value::Uint32(1)},
       {},
       bus::errors::kInvalidArgs},
      {"unknown member",
       kServicePath,
       kServiceInterface,
       "Nothing",
       {},
       {},
       bus::errors::kUnknownMethod},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    auto reply = (*raw)->Call(kBusName, s.path, s.interface, s.member, s.args);
    // An error reply still counts as ok() here, with is_error set; the error steps depend on that.
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    if (s.error != nullptr) {
      EXPECT_TRUE(reply->is_error);
      EXPECT_EQ(reply->error_name, s.error);
      // Without this, the check below would end the test at the first expected error.
      continue;
    }
    // Stops at the first unexpected error, because later steps build on the state this one should
    // have left.
    ASSERT_FALSE(reply->is_error) << reply->error_name;
    // Compared apart from the values because an empty array has no elements to show its type, as
    // in the GetSecrets reply.
    EXPECT_EQ(reply->signature, bus::SignatureOf(s.want));
    EXPECT_EQ(reply->values, s.want);
  }
  // GetAll's order is not fixed: compare its keys.
  auto all = (*raw)->Call(kBusName, kCollectionPath, kPropertiesInterface, "GetAll",
                          {Value::String(kCollectionInterface)});
  // The is_error test comes second because the reply can be read only once ok() holds.
  ASSERT_TRUE(all.ok() && !all->is_error);
  std::set<std::string> keys;
  // The single reply value is a dictionary; child 0 of each entry is the property name.
  for (const Value& entry : all->values.at(0).children()) {
    keys.insert(entry.children()[0].as_string());
  }
  // Exact match: a property missing from the reply or added to it fails here.
  EXPECT_EQ(keys, (std::set<std::string>{"Created", "Items", "Label", "Locked", "Modified"}));
  // And a little-endian caller sees the same state.
  CallResult label = client().Call(
      CollectionCall("Get", {Value::String(kCollectionInterface), Value::String("Label")}));
  // Must hold before the reply's first value is read below.
  ASSERT_TRUE(label.ok()) << ToText(label);
  EXPECT_EQ((*label)[0], Value::Variant(Value::String("renamed")));
}

}  // namespace
}  // namespace testing_support
