// The attribute table and the attribute-match rule both searches use.
#include "pkg/secret/secret.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace secret {
namespace {

using Pairs = std::vector<AttributeTable::Pair>;

// Only the attributes are filled in; the rest of the item keeps its defaults.
CacheItem ItemWith(Pairs attributes) {
  CacheItem item;
  item.LookupProps = AttributeTable::FromPairs(std::move(attributes));
  return item;
}

TEST(AttributeMatch, ComparesWholeValuesByteForByte) {
  struct Case {
    const char* name;
    Pairs item;
    Pairs query;
    bool matches;
  };
  // The explicit length keeps what follows the NUL. Built from a plain C string, both values would
  // be just "a" and the case that differs after the NUL would prove nothing.
  const std::string nul_b("a\0b", 3);
  const std::string nul_c("a\0c", 3);
  // An item matches when every pair of the query is among its attributes, so extra attributes do
  // no harm and an empty query matches everything. An attribute stored as "" is still different
  // from a missing one: asking for j="" must not find an item that has no j.
  const Case cases[] = {
      {"empty query, item with attributes", {{"k", "v"}}, {}, true},
      {"empty query, item without attributes", {}, {}, true},
      {"equal pair", {{"k", "v"}}, {{"k", "v"}}, true},
      {"extra item attributes", {{"a", "1"}, {"k", "v"}, {"z", "2"}}, {{"k", "v"}}, true},
      {"all query pairs present", {{"a", "1"}, {"b", "2"}}, {{"b", "2"}, {"a", "1"}}, true},
      {"stored empty value", {{"k", ""}}, {{"k", ""}}, true},
      {"embedded NUL equal", {{"k", nul_b}}, {{"k", nul_b}}, true},
      {"attribute missing", {{"k", "v"}}, {{"j", "v"}}, false},
      {"empty value for missing attribute", {{"k", "v"}}, {{"j", ""}}, false},
      {"item without attributes", {}, {{"k", "v"}}, false},
      {"value case differs", {{"k", "Value"}}, {{"k", "value"}}, false},
      {"key case differs", {{"Key", "v"}}, {{"key", "v"}}, false},
      {"query value is a prefix", {{"k", "value"}}, {{"k", "val"}}, false},
      {"query value extends the stored one", {{"k", "val"}}, {{"k", "value"}}, false},
      {"no wildcard", {{"k", "value"}}, {{"k", "*"}}, false},
      {"trailing space", {{"k", "v"}}, {{"k", "v "}}, false},
      {"one of two pairs differs", {{"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"b", "3"}}, false},
      {"differs after embedded NUL", {{"k", nul_b}}, {{"k", nul_c}}, false},
      // Precomposed and decomposed "é" look alike but differ in bytes.
      {"no Unicode normalisation", {{"k", "\xc3\xa9"}}, {{"k", "e\xcc\x81"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Matches(ItemWith(c.item), AttributeTable::FromPairs(c.query)), c.matches);
  }
}

TEST(AttributeTable, RepeatedKeyKeepsLastValue) {
  struct Case {
    const char* name;
    Pairs pairs;
    Pairs want;  // sorted by key
  };
  const Case cases[] = {
      {"two in a row", {{"k", "first"}, {"k", "last"}}, {{"k", "last"}}},
      {"apart", {{"k", "first"}, {"a", "x"}, {"k", "last"}}, {{"a", "x"}, {"k", "last"}}},
      {"three", {{"k", "1"}, {"k", "2"}, {"k", "3"}}, {{"k", "3"}}},
      {"last is empty", {{"k", "v"}, {"k", ""}}, {{"k", ""}}},
      {"unique keys kept",
       {{"b", "2"}, {"c", "3"}, {"a", "1"}},
       {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table hands its pairs back sorted by key, so the expected lists are in that order and
    // not in the order of the input.
    EXPECT_EQ(AttributeTable::FromPairs(c.pairs).pairs(), c.want);
  }
}

TEST(AttributeTable, RepeatedKeyKeepsLastValueAmongManyPairs) {
  // Enough pairs that an unstable sort would reorder the repeated key's values.
  Pairs pairs;
  for (int i = 0; i < 40; ++i) {
    // The 40 pairs share seven keys: key0 gets the values 0, 7, 14 and so on up to 35, and only
    // the last may survive.
    pairs.emplace_back("key" + std::to_string(i % 7), "value" + std::to_string(i));
  }
  const AttributeTable t = AttributeTable::FromPairs(pairs);
  ASSERT_EQ(t.size(), 7u);
  for (int k = 0; k < 7; ++k) {
    // The largest i below 40 with i % 7 == k; the division drops the remainder. For k = 4 it is 4
    // + 35 / 7 * 7 = 39, and for k = 5 it is 5 + 34 / 7 * 7 = 33.
    const int last = k + (39 - k) / 7 * 7;
    const std::string* v = t.Find("key" + std::to_string(k));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, "value" + std::to_string(last));
  }
}

TEST(AttributeTable, FindsStoredKeysOnly) {
  const AttributeTable t = AttributeTable::FromPairs({{"b", "2"}, {"a", "1"}, {"c", ""}});
  ASSERT_NE(t.Find("a"), nullptr);
  EXPECT_EQ(*t.Find("a"), "1");
  // A key stored with an empty value gives a pointer to an empty string, while an absent key gives
  // null. Callers need that difference.
  ASSERT_NE(t.Find("c"), nullptr);
  EXPECT_EQ(*t.Find("c"), "");
  // Near misses: another case, the empty key, a longer key that starts with a stored one, and a
  // key that sorts after the last.
  EXPECT_EQ(t.Find("A"), nullptr);
  EXPECT_EQ(t.Find(""), nullptr);
  EXPECT_EQ(t.Find("bb"), nullptr);
  EXPECT_EQ(t.Find("d"), nullptr);
  EXPECT_EQ(t.size(), 3u);
  EXPECT_TRUE(AttributeTable().empty());
}

TEST(AttributeTable, EqualityIgnoresWireOrder) {
  EXPECT_EQ(AttributeTable::FromPairs({{"a", "1"}, {"b", "2"}}),
            AttributeTable::FromPairs({{"b", "2"}, {"a", "1"}}));
  EXPECT_FALSE(AttributeTable::FromPairs({{"a", "1"}}) == AttributeTable::FromPairs({{"a", "2"}}));
}

}  // namespace
}  // namespace secret
