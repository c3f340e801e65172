// The default collection's members, called over the bus.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "tests/support/bus_fixture/queries.h"
#include "tests/support/bus_fixture/running_daemon.h"
#include "tests/support/calls.h"
#include "tests/support/names.h"
#include "tests/support/printers.h"
#include "tests/support/values.h"

namespace testing_support {
namespace {

// Calls the default collection's property and item members over the bus and checks values, reply
// signatures and errors. Tests that leave the checked properties alone share one daemon, while
// those that rename the collection or count items get a fresh one each. The fixtures' helpers
// build the call and hand back either the raw result or a plain list of paths. The clock reading
// here is taken once before the shared daemon starts and again during a test, which brackets the
// times the daemon reports.
std::uint64_t NowSeconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Shared: the tests only read properties, or touch nothing they read.
class Collection : public SharedDaemonTest {
 protected:
  // This hides the base class's static function of the same name, so it has to call it or no
  // daemon would start. The clock is read first: taken afterwards, it could be later than the
  // daemon's own start time.
  static void SetUpTestSuite() {
    started_ = NowSeconds();
    SharedDaemonTest::SetUpTestSuite();
  }

  CallResult Get(const std::string& interface, const std::string& property) {
    return client().Call(
        CollectionCall("Get", {Value::String(interface), Value::String(property)}));
  }

  static inline std::uint64_t started_ = 0;  // before the daemon started
};

class FreshCollection : public FreshDaemonTest {
 protected:
  CallResult CreateItem(const Value& properties) {
    return client().Call(CollectionCall("CreateItem", CreateItemArgs(properties)));
  }
  std::vector<std::string> SearchCollection(const Value& query) {
    CallResult r = client().Call(CollectionCall("SearchItems", {query}));
    // A failed call becomes a one-element list holding the error text. It can't equal a list of
    // item paths, so the caller's comparison fails and prints the reason, and (*r)[0] is never
    // read from an empty reply.
    if (!r.ok() || r->size() != 1) return {"(failed: " + ToText(r) + ")"};
    EXPECT_EQ(client().last_reply_signature(), "ao");
    return Strings((*r)[0]);
  }
  // The service's search: unlocked paths, then locked ones.
  std::pair<std::vector<std::string>, std::vector<std::string>> SearchService(const Value& query) {
    CallResult r = client().Call(ServiceCall("SearchItems", {query}));
    // The failure text goes into the unlocked list, for the same reason as in SearchCollection.
    if (!r.ok() || r->size() != 2) return {{"(failed: " + ToText(r) + ")"}, {}};
    return {Strings((*r)[0]), Strings((*r)[1])};
  }
};

TEST_F(Collection, GetAnswersTheFixedProperties) {
  const struct {
    const char* property;
    Value want;
  } cases[] = {
      {"Label", Value::Variant(Value::String("default"))},
      {"Items", Value::Variant(Value::ObjectPathArray({"/"}))},
      {"Locked", Value::Variant(Value::String(""))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.property);
    CallResult r = Get(kCollectionInterface, c.property);
    ASSERT_TRUE(r.ok()) << ToText(r);
    EXPECT_EQ(client().last_reply_signature(), "v");
    ASSERT_EQ(r->size(), 1u);
    // Comparing the type inside the variant first makes a wrong type show up as two short
    // signatures, for example "s" against "ao", before the full values are compared.
    EXPECT_EQ((*r)[0].inner().signature(), c.want.inner().signature());
    EXPECT_EQ((*r)[0], c.want);
  }
}

TEST_F(Collection, CreatedAndModifiedAreTheStartTime) {
  for (const char* property : {"Created", "Modified"}) {
    SCOPED_TRACE(property);
    CallResult r = Get(kCollectionInterface, property);
    ASSERT_TRUE(r.ok()) << ToText(r);
    ASSERT_EQ(r->size(), 1u);
    ASSERT_EQ((*r)[0].inner().signature(), "t");
    const std::uint64_t t = (*r)[0].inner().as_uint64();
    // One second of slack on either side absorbs rounding to whole seconds. With started_ at 1000,
    // a reported 999 still passes and 998 fails. Adding to t instead of subtracting from started_
    // keeps the unsigned arithmetic from wrapping.
    EXPECT_GE(t + 1, started_);
    EXPECT_LE(t, NowSeconds() + 1);
  }
}

TEST_F(Collection, GetAndGetAllRejectOtherInterfacesAndProperties) {
  // The property name exists on the collection, so this error comes from the interface argument
  // alone; the next call has the interface right and the name wrong.
  EXPECT_EQ(ErrorOf(Get(kItemInterface, "Label")), BusError::Failed("no such property"));
  EXPECT_EQ(ErrorOf(Get(kCollectionInterface, "Bogus")), BusError::Failed("no such property"));
  EXPECT_EQ(ErrorOf(client().Call(CollectionCall("GetAll", {Value::String(kItemInterface)}))),
            BusError::Failed("no such interface"));
}

TEST_F(Collection, GetAllListsTheFivePropertiesAsGetAnswersThem) {
  CallResult all = client().Call(CollectionCall("GetAll", {Value::String(kCollectionInterface)}));
  ASSERT_TRUE(all.ok()) << ToText(all);
  EXPECT_EQ(client().last_reply_signature(), "a{sv}");
  ASSERT_EQ(all->size(), 1u);
  std::map<std::string, Value> entries;
  // Each child is a dict entry whose two children are the key and the variant. A repeated key
  // would overwrite the earlier one in the map, so the array size is checked separately: five
  // entries with all five names present leaves no room for repeats or extras.
  for (const Value& e : (*all)[0].children())
    entries[e.children()[0].as_string()] = e.children()[1];
  EXPECT_EQ((*all)[0].array_size(), 5u);
  for (const char* property : {"Label", "Items", "Locked", "Created", "Modified"}) {
    SCOPED_TRACE(property);
    ASSERT_EQ(entries.count(property), 1u);
    CallResult one = Get(kCollectionInterface, property);
    ASSERT_TRUE(one.ok()) << ToText(one);
    EXPECT_EQ(entries[property], (*one)[0]);
  }
}

// The path "/" in the reply stands for "no prompt needed". Reading the label afterwards shows that
// the collection still answers, which also lets this test run on the shared daemon.
TEST_F(Collection, DeleteReturnsNoPromptAndTheCollectionStays) {
  CallResult r = client().Call(CollectionCall("Delete"));
  EXPECT_TRUE(RepliedWith(r, {Value::ObjectPath("/")}));
  EXPECT_EQ(client().last_reply_signature(), "o");
  CallResult label = Get(kCollectionInterface, "Label");
  EXPECT_TRUE(RepliedWith(label, {Value::Variant(Value::String("default"))}));
}

TEST_F(FreshCollection, SetLabelTakesOnlyAString) {
  // The value is wrapped in a variant, so the call's signature is ssv whatever v holds. A Uint32
  // therefore gets past the argument check and is refused by the property's own type check, with
  // "invalid type".
  auto set = [&](const Value& v) {
    return client().Call(CollectionCall(
        "Set", {Value::String(kCollectionInterface), Value::String("Label"), Value::Variant(v)}));
  };
  auto label = [&] {
    return client().Call(
        CollectionCall("Get", {Value::String(kCollectionInterface), Value::String("Label")}));
  };
  CallResult ok = set(Value::String("renamed"));
  ASSERT_TRUE(ok.ok()) << ToText(ok);
  EXPECT_TRUE(ok->empty());
  EXPECT_EQ(client().last_reply_signature(), "");
  EXPECT_TRUE(RepliedWith(label(), {Value::Variant(Value::String("renamed"))}));

  EXPECT_EQ(ErrorOf(set(Value::Uint32(3))), BusError::Failed("invalid type"));
  // The refused call must leave the previous label in place, neither cleared nor reset to
  // "default".
  EXPECT_TRUE(RepliedWith(label(), {Value::Variant(Value::String("renamed"))}));
}

TEST_F(FreshCollection, CreateItemNumbersItemsAndSearchFindsThem) {
  // The second item's attributes are a subset of the first's, so the queries below can select both
  // items, the first alone, or none.
  CallResult first = CreateItem(ItemProperties(Attributes({{"k", "v"}, {"only", "first"}})));
  EXPECT_TRUE(RepliedWith(first, {Value::ObjectPath(ItemPath(1)), Value::ObjectPath("/")}));
  EXPECT_EQ(client().last_reply_signature(), "oo");
  CallResult second = CreateItem(ItemProperties(Attributes({{"k", "v"}})));
  EXPECT_TRUE(RepliedWith(second, {Value::ObjectPath(ItemPath(2)), Value::ObjectPath("/")}));

  const std::vector<std::string> both = {ItemPath(1), ItemPath(2)};
  const std::vector<std::string> none;
  // An item matches when it has every pair of the query, and extra attributes on the item don't
  // matter. So k=v finds items 1 and 2, k=v with only=first finds item 1, and the empty query
  // finds both because it asks for nothing. Adding absent=x rules out every item even though k=v
  // matches. The v=k case would catch keys and values being swapped.
  const struct {
    const char* what;
    Value query;
    std::vector<std::string> want;
  } cases[] = {
      {"shared pair", Attributes({{"k", "v"}}), both},
      {"empty query", Attributes({}), both},
      {"pair of the first only", Attributes({{"only", "first"}}), {ItemPath(1)}},
      {"both pairs", Attributes({{"k", "v"}, {"only", "first"}}), {ItemPath(1)}},
      {"other value", Attributes({{"k", "w"}}), none},
      {"other key", Attributes({{"v", "k"}}), none},
      {"one pair missing", Attributes({{"k", "v"}, {"absent", "x"}}), none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Vectors are compared, so the order counts as well: item 1 has to come before item 2.
    EXPECT_EQ(SearchCollection(c.query), c.want);
    auto [unlocked, locked] = SearchService(c.query);
    EXPECT_EQ(unlocked, c.want);
    EXPECT_EQ(locked, none);
  }
}

TEST_F(FreshCollection, CreateItemRejectsMissingOrMistypedAttributes) {
  // All three cases have a valid a{sv} as the properties argument, so they get past the signature
  // check and fail on the contents. In the last one the attributes entry is present, but it is an
  // a{sv} where an a{ss} is needed.
  const struct {
    const char* what;
    Value properties;
  } cases[] = {
      {"no attributes entry",
       Properties({{"org.freedesktop.Secret.Item.Label", Value::String("l")}})},
      {"no properties at all", Properties({})},
      {"a{sv} attributes", Properties({{"org.freedesktop.Secret.Item.Attributes",
                                        Properties({{"k", Value::String("v")}})}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ErrorOf(CreateItem(c.properties)), BusError::NoSuchObject());
  }
  // The rejected calls used up no item number.
  CallResult good = CreateItem(ItemProperties(Attributes({{"k", "v"}})));
  EXPECT_TRUE(RepliedWith(good, {Value::ObjectPath(ItemPath(1)), Value::ObjectPath("/")}));
  // The empty query lists everything in the collection, so a single result shows that the rejected
  // calls stored nothing either.
  EXPECT_EQ(SearchCollection(Attributes({})), std::vector<std::string>{ItemPath(1)});
}

}  // namespace
}  // namespace testing_support
