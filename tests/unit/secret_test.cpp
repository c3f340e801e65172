// The attribute table and the attribute-match rule both searches use.
#include "pkg/secret/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace secret {
namespace {

using Pairs = std::vector<AttributeTable::Pair>;

// Fills in only LookupProps, so a case depends on its attributes and on nothing else in the item.
// The pairs go through FromPairs, so they may come in any order.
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
  // The explicit length 3 keeps the bytes after the NUL. Built from the literal alone, both
  // strings would stop at "a" and compare equal, and the case that differs after the NUL would
  // test nothing.
  const std::string nul_b("a\0b", 3);
  const std::string nul_c("a\0c", 3);
  // The rule is containment in one direction: each query pair must be in the item with the same
  // bytes, while extra item pairs do no harm. So an empty query matches any item, and a missing
  // attribute is not the same as one stored with an empty value.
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
    // The item comes first and the query second; swapped, the case with extra item attributes
    // would fail.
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
      // In key order but for a repeat: not yet a table.
      {"sorted, repeat at the end", {{"a", "1"}, {"b", "2"}, {"b", "3"}}, {{"a", "1"}, {"b", "3"}}},
      {"sorted, repeat at the start",
       {{"a", "1"}, {"a", "0"}, {"b", "2"}},
       {{"a", "0"}, {"b", "2"}}},
      {"already a table", {{"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"b", "2"}}},
      {"one pair", {{"k", "v"}}, {{"k", "v"}}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the whole vector checks the key order and that no repeat is left, as well as which
    // value won.
    EXPECT_EQ(AttributeTable::FromPairs(c.pairs).pairs(), c.want);
  }
}

TEST(AttributeTable, RepeatedKeyKeepsLastValueAmongManyPairs) {
  // Enough pairs that an unstable sort would reorder the repeated key's values.
  Pairs pairs;
  for (int i = 0; i < 40; ++i) {
    // Keys cycle through key0 to key6 while each value is unique, so the value found tells which
    // pair was kept.
    pairs.emplace_back("key" + std::to_string(i % 7), "value" + std::to_string(i));
  }
  const AttributeTable t = AttributeTable::FromPairs(pairs);
  ASSERT_EQ(t.size(), 7u);
  for (int k = 0; k < 7; ++k) {
    // The largest i below 40 with i % 7 == k. For k = 4 it is 4 + 35 / 7 * 7 = 39; for k = 5 it is
    // 5 + 34 / 7 * 7 = 33, as the division drops the remainder.
    const int last = k + (39 - k) / 7 * 7;
    const std::string* v = t.Find("key" + std::to_string(k));
    // Must stop the test on null, as the next line dereferences the pointer.
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, "value" + std::to_string(last));
  }
}

TEST(AttributeTable, EqualsATableFilledInOrder) {
  // Pairs from a small alphabet, so keys repeat; shuffled, and sorted (with
  // their repeats) as clients that keep their keys in order send them.
  std::mt19937 rng(5);
  const std::vector<std::string> words = {"", "a", "A", "ab", "b", "k", "k0", "z"};
  // The bounds are inclusive and must span the indexes of words, 0 to 7 for eight entries.
  auto pick = [&] { return words[std::uniform_int_distribution<std::size_t>(0, 7)(rng)]; };
  for (int round = 0; round < 400; ++round) {
    // From no pairs up to 12; with more than eight, some key must repeat.
    Pairs pairs(std::uniform_int_distribution<std::size_t>(0, 12)(rng));
    for (auto& [k, v] : pairs) {
      k = pick();
      v = pick();
    }
    // Odd rounds are sorted and even ones stay as drawn, so each kind of input gets 200 rounds.
    if (round % 2 == 1) {
      std::stable_sort(pairs.begin(), pairs.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    // The map is the reference: assignment through operator[] overwrites, so the last value of a
    // key wins, and iteration runs in key order. It is filled after the sort, so both sides see
    // the same sequence.
    std::map<std::string, std::string> filled;
    for (const auto& [k, v] : pairs) filled[k] = v;
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(AttributeTable::FromPairs(pairs).pairs(), Pairs(filled.begin(), filled.end()));
  }
}

TEST(AttributeTable, FindsStoredKeysOnly) {
  const AttributeTable t = AttributeTable::FromPairs({{"b", "2"}, {"a", "1"}, {"c", ""}});
  ASSERT_NE(t.Find("a"), nullptr);
  EXPECT_EQ(*t.Find("a"), "1");
  // A key stored with an empty value gives a pointer to an empty string, not null; that is how
  // callers tell it from an absent key.
  ASSERT_NE(t.Find("c"), nullptr);
  EXPECT_EQ(*t.Find("c"), "");
  // The absent keys fall at different places in the order: "A" and "" before the first key, "bb"
  // between "b" and "c", and "d" after the last.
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
  // The keys are the same here, so only the values can make the tables differ.
  EXPECT_FALSE(AttributeTable::FromPairs({{"a", "1"}}) == AttributeTable::FromPairs({{"a", "2"}}));
}

}  // namespace
}  // namespace secret
