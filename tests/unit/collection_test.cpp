// The collection's operations, typed and as the members the bus calls.
#include "pkg/collection/collection.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/members.h"
#include "tests/support/model.h"
#include "tests/support/names.h"
#include "tests/support/printers.h"
#include "tests/support/values.h"

namespace collection {
namespace {

using bus::BusError;
using bus::Value;
using testing_support::Attributes;
using testing_support::ItemPath;
using testing_support::Pairs;
using testing_support::Properties;
using testing_support::Query;
using testing_support::SecretValue;
using testing_support::SomeSecret;

// Passed to both the collection and the member caller, so calls made through members are addressed
// to the path the collection was built with.
constexpr const char* kPathBase = api::kCollectionPath;
using api::kItemInterface;
// Two different values, so a reply that mixed up the created and modified times would fail the
// comparison.
constexpr std::uint64_t kCreated = 1111;
constexpr std::uint64_t kModified = 2222;

// The smallest property dictionary that CreateItem accepts: the attributes entry alone, with no
// label. An empty list of pairs is allowed too.
Value AttributeProps(const Pairs& attributes) {
  return Properties({{kAttributesProperty, Attributes(attributes)}});
}

// SearchItems returns item numbers, while the tests compare object paths. The order is kept, so a
// comparison against the result also checks the order in which items were found.
std::vector<std::string> Paths(const std::vector<std::uint32_t>& numbers) {
  std::vector<std::string> paths;
  for (std::uint32_t n : numbers) paths.push_back(ItemPath(static_cast<int>(n)));
  return paths;
}

// Every test gets a fixture of its own, so each starts with an empty cache and the first item it
// creates is number 1. Many expected paths below rely on that.
class CollectionTest : public testing::Test {
 protected:
  // The state after a failed operation must equal the state before it.
  void ExpectUnchanged() {
    // Compares with the values the fixture starts from, not with a snapshot, so it fits only tests
    // in which no create or label change has succeeded. Items and Locked are not covered here.
    EXPECT_EQ(c_.PathCount, 0);
    EXPECT_EQ(c_.Cache.size(), 0u);
    EXPECT_EQ(c_.Label, "default");
    EXPECT_EQ(c_.Modified, kModified);
  }

  // Takes the arguments through a message and back, which direct calls on c_ skip. Tests use it
  // where the wire form matters and call c_ for the typed operation alone.
  bus::Result<Value::List> Call(const std::string& member, Value::List args) {
    return members_.Call(member, std::move(args));
  }

  // CreateItem through its member: the item path, or the error.
  bus::Result<std::string> Create(Value properties, bool replace = false,
                                  const secret::SecretStruct& secret = SomeSecret()) {
    // The reply holds two paths, the item and the prompt. The prompt must be "/", which in the
    // Secret Service API means that none is needed. An error carries no reply list, so it is
    // returned before anything is indexed.
    auto r = Call("CreateItem", {std::move(properties), SecretValue(secret), Value::Bool(replace)});
    if (!r.ok()) return r.error();
    EXPECT_EQ((*r)[1].as_string(), "/");
    return (*r)[0].as_string();
  }

  // Members are built in the order declared and destroyed in reverse: the collection takes the
  // lock, and the member caller takes members made from the collection. Reordering these three
  // would hand out objects not yet constructed.
  StateLock lock_;
  Collection c_{lock_, kPathBase, "default", kCreated, kModified};
  // As the bus runs them: arguments written to a message, the reply read
  // back from one.
  testing_support::MemberCaller members_{kPathBase, api::kPropertiesInterface,
                                         CollectionMembers(c_)};
};

// The whole Value is compared, so the type inside the variant counts as well as the content:
// Created must be a Uint64, and Locked is a string, empty here, not a boolean.
TEST_F(CollectionTest, GetReturnsEachPropertyWithItsType) {
  struct Case {
    const char* property;
    Value want;
  };
  // Items holds the single path "/" in a new collection, not an empty array.
  const Case cases[] = {
      {"Items", Value::Variant(Value::ObjectPathArray({"/"}))},
      {"Label", Value::Variant(Value::String("default"))},
      {"Locked", Value::Variant(Value::String(""))},
      {"Created", Value::Variant(Value::Uint64(kCreated))},
      {"Modified", Value::Variant(Value::Uint64(kModified))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.property);
    auto r = c_.Get(kCollectionInterface, c.property);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, c.want);
  }
}

// Names must match exactly. The cases include near misses such as a trailing space or another
// letter case, and the error is the same whether the interface or the property is the wrong part.
TEST_F(CollectionTest, GetRejectsOtherInterfacesAndUnknownProperties) {
  struct Case {
    const char* interface;
    const char* property;
  };
  const Case cases[] = {
      {kItemInterface, "Label"},
      {"org.freedesktop.DBus.Properties", "Label"},
      {"", "Label"},
      {"org.freedesktop.Secret.Collection ", "Label"},
      {"org.freedesktop.secret.collection", "Label"},
      {kCollectionInterface, "Private"},
      {kCollectionInterface, "label"},
      {kCollectionInterface, "ITEMS"},
      {kCollectionInterface, "Label "},
      {kCollectionInterface, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.interface) + " / " + c.property);
    auto r = c_.Get(c.interface, c.property);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (BusError{bus::errors::kFailed, "no such property"}));
  }
}

TEST_F(CollectionTest, GetAllReturnsExactlyTheFiveProperties) {
  auto all = Call("GetAll", {Value::String(kCollectionInterface)});
  ASSERT_TRUE(all.ok()) << all.error().message;
  ASSERT_EQ(all->size(), 1u);
  const Value& r = (*all)[0];
  EXPECT_EQ(r.signature(), "a{sv}");
  std::map<std::string, Value> got;
  for (const Value& entry : r.children()) {
    // The map would silently drop a repeated name: six entries with one repeated would still leave
    // five. Checking that each insertion took place is what catches this.
    EXPECT_TRUE(got.emplace(entry.children()[0].as_string(), entry.children()[1]).second)
        << "repeated " << entry.children()[0].as_string();
  }
  const std::map<std::string, Value> want = {
      {"Items", Value::Variant(Value::ObjectPathArray({"/"}))},
      {"Label", Value::Variant(Value::String("default"))},
      {"Locked", Value::Variant(Value::String(""))},
      {"Created", Value::Variant(Value::Uint64(kCreated))},
      {"Modified", Value::Variant(Value::Uint64(kModified))},
  };
  // With equal sizes, finding each wanted name below also proves that there is no extra one.
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, value] : want) {
    SCOPED_TRACE(name);
    // Stops the test before at(), which throws when the name is absent.
    ASSERT_EQ(got.count(name), 1u);
    EXPECT_EQ(got.at(name), value);
  }
}

// The message differs from the one Get gives: with no property named, the interface is what gets
// refused. The near miss here is a trailing dot.
TEST_F(CollectionTest, GetAllRejectsOtherInterfaces) {
  for (const char* interface : {kItemInterface, "", "org.freedesktop.Secret.Collection.",
                                "org.freedesktop.Secret.Service"}) {
    SCOPED_TRACE(interface);
    auto r = c_.GetAll(interface);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (BusError{bus::errors::kFailed, "no such interface"}));
  }
}

TEST_F(CollectionTest, SetLabelChangesLabelButNotModified) {
  // All three labels are set on the same collection, so the empty one has to replace "renamed". An
  // empty label is a value like any other, not a request to leave the old one.
  for (const char* label : {"renamed", "", "second name"}) {
    SCOPED_TRACE(label);
    auto r = c_.Set(kCollectionInterface, "Label", Value::Variant(Value::String(label)));
    ASSERT_TRUE(r.ok()) << r.error().message;
    auto got = c_.Get(kCollectionInterface, "Label");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, Value::Variant(Value::String(label)));
    EXPECT_EQ(c_.Modified, kModified);
    EXPECT_EQ(c_.Created, kCreated);
  }
}

// Object paths and signatures are text too, but they are separate D-Bus types and are not accepted
// as a label.
TEST_F(CollectionTest, SetLabelRejectsNonStringVariants) {
  struct Case {
    const char* name;
    Value held;
  };
  const Case cases[] = {
      {"object path", Value::ObjectPath("/renamed")},
      {"signature", Value::Signature("s")},
      {"uint32", Value::Uint32(7)},
      {"string array", Value::StringArray({"renamed"})},
      {"variant in the variant", Value::Variant(Value::String("renamed"))},
      {"bytes", Value::ByteArray({'r'})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each value is wrapped in one variant here, so the case that already holds a variant arrives
    // two deep. Only the outer layer is opened, and what it finds is not a string.
    auto r = c_.Set(kCollectionInterface, "Label", Value::Variant(c.held));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (BusError{bus::errors::kFailed, "invalid type"}));
    // Checked inside the loop, so that a change is reported under the case that caused it.
    ExpectUnchanged();
  }
}

TEST_F(CollectionTest, SetRejectsEverythingButTheLabel) {
  struct Case {
    const char* interface;
    const char* property;
    Value held;
  };
  // Modified, Items and Locked are given values of their own types, so their refusal cannot be put
  // down to a type mismatch: these properties cannot be set at all.
  const Case cases[] = {
      {kItemInterface, "Label", Value::String("renamed")},
      {"", "Label", Value::String("renamed")},
      {kCollectionInterface, "label", Value::String("renamed")},
      {kCollectionInterface, "Locked", Value::String("true")},
      {kCollectionInterface, "Private", Value::String("false")},
      {kCollectionInterface, "Modified", Value::Uint64(3)},
      {kCollectionInterface, "Items", Value::ObjectPathArray({})},
      // The property is checked before the type.
      {kItemInterface, "Label", Value::Uint32(7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.interface) + " / " + c.property);
    auto r = c_.Set(c.interface, c.property, Value::Variant(c.held));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (BusError{bus::errors::kFailed, "no such property"}));
    ExpectUnchanged();
    // ExpectUnchanged leaves out these two, and both are among the properties the cases try to
    // set.
    EXPECT_EQ(c_.Items, std::vector<std::string>{"/"});
    EXPECT_EQ(c_.Locked, "");
  }
}

TEST_F(CollectionTest, CreateItemNumbersPathsFromOne) {
  for (int n = 1; n <= 3; ++n) {
    auto r = Create(AttributeProps({{"k", "v"}}));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, ItemPath(n));
    // PathCount is the number given out last, so it equals n after the nth create.
    EXPECT_EQ(c_.PathCount, n);
  }
  // The builder gives the path for the next item: with three created and PathCount at 3, that is
  // number 4.
  EXPECT_EQ(c_.pathBuilder(), ItemPath(4));
}

TEST_F(CollectionTest, CreateItemRejectsMissingOrMistypedAttributes) {
  struct Case {
    const char* name;
    Value properties;
  };
  // The same key and value as a good dictionary, but with the value in a variant, so the signature
  // is a{sv} where a{ss} is wanted.
  const Value sv_dict = Value::Array(
      "{sv}", {Value::DictEntry(Value::String("k"), Value::Variant(Value::String("v")))});
  // An empty a{sv} has no entry that could be wrong, so only its signature tells it from the empty
  // a{ss} accepted at the end of this test.
  const Case cases[] = {
      {"no properties", Properties({})},
      {"label only", Properties({{kLabelProperty, Value::String("l")}})},
      {"a{sv}", Properties({{kAttributesProperty, sv_dict}})},
      {"empty a{sv}", Properties({{kAttributesProperty, Value::Array("{sv}", {})}})},
      {"as", Properties({{kAttributesProperty, Value::StringArray({"k", "v"})}})},
      {"s", Properties({{kAttributesProperty, Value::String("k=v")}})},
      {"a{ss} in a nested variant",
       Properties({{kAttributesProperty, Value::Variant(Attributes({{"k", "v"}}))}})},
      {"key case differs",
       Properties({{"org.freedesktop.Secret.Item.attributes", Attributes({{"k", "v"}})}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Create(c.properties);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (BusError{bus::errors::kNoSuchObject, "No such object"}));
    ExpectUnchanged();
  }
  // No number was consumed by the failures.
  auto r = Create(AttributeProps({}));
  ASSERT_TRUE(r.ok());
  // Eight refused creates came before this one, and it still gets number 1. It also shows that an
  // empty attribute dictionary is valid, unlike a missing one.
  EXPECT_EQ(*r, ItemPath(1));
}

TEST_F(CollectionTest, LargeAndSmallItemsFromThreadsGetDistinctNumbers) {
  // Every other item has enough attributes that CreateItem makes the
  // index's room between two holds of the lock, and the others commit in
  // between: each item is stored whole, under a number of its own.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 6;
  // Items 0, 2 and 4 of each thread carry 5002 pairs, items 1, 3 and 5 only two.
  constexpr int kLargePairs = 5000;
  // The thread and i pairs together pick out one item among all of them. The many extra pairs
  // share their keys across items but hold a value such as "2-4", so they too belong to a single
  // item.
  auto attributes = [](int t, int i) {
    std::vector<std::pair<std::string, std::string>> pairs = {{"thread", std::to_string(t)},
                                                              {"i", std::to_string(i)}};
    if (i % 2 == 0) {
      for (int k = 0; k < kLargePairs; ++k) {
        pairs.emplace_back("a" + std::to_string(k), std::to_string(t) + "-" + std::to_string(i));
      }
    }
    return testing_support::Query(std::move(pairs));
  };
  // Sized before any thread starts. Each thread appends only to its own inner vector and the main
  // thread reads after the joins, so no lock is needed here.
  std::vector<std::vector<std::string>> created(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        ItemProperties properties;
        properties.attributes = attributes(t, i);
        auto r = c_.CreateItem(std::move(properties), SomeSecret(), false);
        // A failure is recorded as text that matches no path, so it shows up in the comparisons
        // below. Each inner vector also keeps its six entries, which the indexing there relies on.
        created[t].push_back(r.ok() ? r->item : "failed");
      }
    });
  }
  for (std::thread& th : threads) th.join();

  std::set<std::string> distinct;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      SCOPED_TRACE("thread " + std::to_string(t) + ", item " + std::to_string(i));
      const std::string& path = created[t][i];
      distinct.insert(path);
      EXPECT_EQ(
          Paths(c_.SearchItems(Query({{"thread", std::to_string(t)}, {"i", std::to_string(i)}}))),
          std::vector<std::string>{path});
      // Looks for the last of the extra pairs, a4999, to show that a large item was indexed to its
      // end. For a small item the same query must find nothing.
      const std::string last = "a" + std::to_string(kLargePairs - 1);
      const std::string tag = std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(Paths(c_.SearchItems(Query({{last, tag}}))),
                i % 2 == 0 ? std::vector<std::string>{path} : std::vector<std::string>{});
    }
  }
  // Four threads times six items makes 24. Two items under one number, or two failures, would
  // collapse in the set and leave fewer.
  EXPECT_EQ(distinct.size(), std::size_t{kThreads * kPerThread});
  // Exactly as many numbers were used as items were stored, so the two holds of the lock never
  // cost a large item a second number.
  EXPECT_EQ(c_.PathCount, kThreads * kPerThread);
  EXPECT_EQ(c_.Cache.size(), std::size_t{kThreads * kPerThread});
}

// A label of the wrong type does not fail the create, as mistyped attributes do: the item is
// stored with an empty label.
TEST_F(CollectionTest, CreateItemTakesLabelOnlyFromAString) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Value>> extra;
    const char* want;
  };
  const Case cases[] = {
      {"string", {{kLabelProperty, Value::String("my label")}}, "my label"},
      {"missing", {}, ""},
      {"object path", {{kLabelProperty, Value::ObjectPath("/my/label")}}, ""},
      {"uint32", {{kLabelProperty, Value::Uint32(1)}}, ""},
      {"other entries ignored", {{"org.freedesktop.Secret.Item.Type", Value::String("t")}}, ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A copy, since the cases are const and the attributes entry must be added before the create
    // can succeed.
    auto props = c.extra;
    props.emplace_back(kAttributesProperty, Attributes({{"k", "v"}}));
    ASSERT_TRUE(Create(Properties(std::move(props))).ok());
    ASSERT_EQ(c_.Cache.size(), i + 1);
    // The cases share one collection and the cache counts from 1, so case i is item i + 1. For
    // example, the "missing" case has index 1 and is item 2.
    EXPECT_EQ(c_.Cache.Get(i + 1).Label, c.want);
  }
}

// With replace set and equal attributes, the second create still adds an item. The search finds
// both, in the order they were created.
TEST_F(CollectionTest, CreateItemIgnoresReplace) {
  auto first = Create(AttributeProps({{"k", "v"}}), true);
  auto second = Create(AttributeProps({{"k", "v"}}), true);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  EXPECT_EQ(Paths(c_.SearchItems(Query({{"k", "v"}}))),
            (std::vector<std::string>{ItemPath(1), ItemPath(2)}));
}

// The Items property keeps its lone "/" even with an item stored. The new item is reached through
// its returned path or through SearchItems.
TEST_F(CollectionTest, CreateItemLeavesItemsAndModifiedAlone) {
  ASSERT_TRUE(Create(AttributeProps({{"k", "v"}})).ok());
  EXPECT_EQ(c_.Items, std::vector<std::string>{"/"});
  EXPECT_EQ(c_.Modified, kModified);
  EXPECT_EQ(c_.Created, kCreated);
}

TEST_F(CollectionTest, SearchItemsReturnsMatchingPaths) {
  ASSERT_TRUE(Create(AttributeProps({{"k", "v"}, {"app", "a"}})).ok());
  ASSERT_TRUE(Create(AttributeProps({{"k", "v"}, {"app", "b"}})).ok());
  ASSERT_TRUE(Create(AttributeProps({})).ok());
  struct Case {
    const char* name;
    Pairs query;
    std::vector<std::string> want;
  };
  // Every pair of the query must match, so an empty query finds all three items, the one without
  // attributes included. An empty value is neither a wildcard nor a match for a missing key: item
  // 3 has no k and is not found by it.
  const Case cases[] = {
      {"empty query", {}, {ItemPath(1), ItemPath(2), ItemPath(3)}},
      {"shared pair", {{"k", "v"}}, {ItemPath(1), ItemPath(2)}},
      {"two pairs", {{"k", "v"}, {"app", "b"}}, {ItemPath(2)}},
      {"other value", {{"k", "w"}}, {}},
      {"empty value", {{"k", ""}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Paths(c_.SearchItems(Query(c.query))), c.want);
  }
}

// Delete replies with "/" and removes nothing: the item can still be found and the collection
// still answers Get.
TEST_F(CollectionTest, DeleteChangesNothing) {
  ASSERT_TRUE(Create(AttributeProps({{"k", "v"}})).ok());
  EXPECT_EQ(c_.Delete(), "/");
  EXPECT_EQ(c_.Cache.size(), 1u);
  EXPECT_EQ(c_.PathCount, 1);
  EXPECT_EQ(Paths(c_.SearchItems(Query({}))), std::vector<std::string>{ItemPath(1)});
  auto label = c_.Get(kCollectionInterface, "Label");
  ASSERT_TRUE(label.ok());
  EXPECT_EQ(*label, Value::Variant(Value::String("default")));
}

// Three pairs arrive and two are stored, since k appears twice and its later value wins.
TEST_F(CollectionTest, RepeatedAttributeKeyKeepsTheLastInWireOrder) {
  ASSERT_TRUE(Create(AttributeProps({{"k", "first"}, {"a", "x"}, {"k", "last"}})).ok());
  EXPECT_EQ(c_.Cache.Get(1).LookupProps.pairs(), (Pairs{{"a", "x"}, {"k", "last"}}));
}

// The members as the object table runs them: arguments and replies as bus values.
class CollectionMembersTest : public CollectionTest {};

TEST_F(CollectionMembersTest, DeclareTheirSignatures) {
  const std::vector<bus::Member> members = CollectionMembers(c_);
  // Each entry gives the argument signature, then the reply signature. In CreateItem's, (oayays)
  // is the secret: session path, parameters, value and content type. The final b is the replace
  // flag.
  const testing_support::Signatures want = {
      {"Get", {"ss", "v"}},
      {"GetAll", {"s", "a{sv}"}},
      {"Set", {"ssv", ""}},
      {"CreateItem", {"a{sv}(oayays)b", "oo"}},
      {"SearchItems", {"a{ss}", "ao"}},
      {"Delete", {"", "o"}},
  };
  EXPECT_EQ(members.size(), want.size());
  EXPECT_EQ(testing_support::SignaturesOf(members), want);
}

TEST_F(CollectionMembersTest, ReplyWithTheOperationResults) {
  struct Case {
    const char* name;
    std::string member;
    Value::List args;
    Value::List want;
  };
  // The order matters, because all cases run on one collection: SearchItems expects the item made
  // by the case before it. The array is not const, so that the arguments can be moved out.
  Case cases[] = {
      {"Get",
       "Get",
       {Value::String(kCollectionInterface), Value::String("Items")},
       {Value::Variant(Value::ObjectPathArray({"/"}))}},
      {"Set",
       "Set",
       {Value::String(kCollectionInterface), Value::String("Label"),
        Value::Variant(Value::String("renamed"))},
       {}},
      {"CreateItem",
       "CreateItem",
       {AttributeProps({{"k", "v"}}), SecretValue(SomeSecret()), Value::Bool(false)},
       {Value::ObjectPath(ItemPath(1)), Value::ObjectPath("/")}},
      {"SearchItems finds the created item",
       "SearchItems",
       {Attributes({{"k", "v"}})},
       {Value::ObjectPathArray({ItemPath(1)})}},
      {"Delete", "Delete", {}, {Value::ObjectPath("/")}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call(c.member, std::move(c.args));
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(r->size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ((*r)[i], c.want[i]);
  }
  // Set replies with nothing, so its effect is checked here, after the loop.
  EXPECT_EQ(c_.Label, "renamed");
  auto all = Call("GetAll", {Value::String(kCollectionInterface)});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].array_size(), 5u);
}

TEST_F(CollectionMembersTest, PassOperationErrorsThrough) {
  struct Case {
    std::string member;
    Value::List args;
    const char* error;
    const char* message;
  };
  // The arguments fit the declared signatures, so each refusal comes from the operation itself and
  // not from a mismatch in the message.
  Case cases[] = {
      {"Get",
       {Value::String(kItemInterface), Value::String("Label")},
       bus::errors::kFailed,
       "no such property"},
      {"GetAll", {Value::String(kItemInterface)}, bus::errors::kFailed, "no such interface"},
      {"Set",
       {Value::String(kCollectionInterface), Value::String("Label"),
        Value::Variant(Value::Uint32(1))},
       bus::errors::kFailed,
       "invalid type"},
      {"CreateItem",
       {Properties({}), SecretValue(SomeSecret()), Value::Bool(false)},
       bus::errors::kNoSuchObject,
       "No such object"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.member);
    auto r = Call(c.member, std::move(c.args));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (BusError{c.error, c.message}));
  }
  // One check after the loop is enough, as no case may succeed and change the collection.
  ExpectUnchanged();
}

TEST_F(CollectionMembersTest, CreateItemStoresTheSecretExactlyAsReceived) {
  // Bytes that text handling would mangle: NUL, high bytes, no terminator.
  const secret::SecretStruct sent{"/org/freedesktop/secrets/session/7",
                                  {0x00, 0x01, 0xff, 0x80},
                                  {'p', 0x00, 'w', 0xc3, 0x28, 0xff},
                                  "application/octet-stream; x=\"y\""};
  // The value has a NUL as its second byte, so a copy that treated it as a C string would keep
  // only the "p".
  auto r = Call("CreateItem", {Properties({{kAttributesProperty, Attributes({{"k", "v"}})},
                                           {kLabelProperty, Value::String("label")}}),
                               SecretValue(sent), Value::Bool(true)});
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(c_.Cache.size(), 1u);
  const secret::CacheItem stored = c_.Cache.Get(1);
  // The test opens no session under this path, yet the create succeeds and the path is kept as
  // sent.
  EXPECT_EQ(stored.Secret.Session, sent.Session);
  EXPECT_EQ(stored.Secret.ContentType, sent.ContentType);
  // Compared without printing: a stored secret's bytes never reach the log.
  EXPECT_TRUE(stored.Secret.Parameters == sent.Parameters) << "parameters differ";
  EXPECT_TRUE(stored.Secret.Value == sent.Value) << "secret value differs";
  EXPECT_EQ(stored.Label, "label");
  EXPECT_EQ(stored.LookupProps, Query({{"k", "v"}}));
}

TEST_F(CollectionMembersTest, ItemWithEmptyAttributesIsFoundOnlyByEmptyQuery) {
  auto r = Call("CreateItem", {AttributeProps({}), SecretValue(SomeSecret()), Value::Bool(false)});
  ASSERT_TRUE(r.ok()) << r.error().message;
  auto all = Call("SearchItems", {Attributes({})});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ((*all)[0], Value::ObjectPathArray({ItemPath(1)}));
  // A search that matches nothing gives an empty array of paths, not an error.
  auto some = Call("SearchItems", {Attributes({{"k", ""}})});
  ASSERT_TRUE(some.ok());
  EXPECT_EQ((*some)[0], Value::ObjectPathArray({}));
}

}  // namespace
}  // namespace collection
