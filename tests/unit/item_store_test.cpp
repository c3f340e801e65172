// The attribute index must give exactly what a plain scan with the
// attribute-match rule gives, on any store and any query.
#include "pkg/collection/item_store.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using collection::ItemStore;
using secret::AttributeTable;
using secret::CacheItem;

// Serves as the oracle for Search: it tests every item with secret::Matches and returns item
// numbers, which start at 1, so items[0] is reported as 1. The numbers come out ascending, so
// comparing vectors also checks the order Search gives.
std::vector<std::uint32_t> Scan(const std::vector<CacheItem>& items, const AttributeTable& query) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (secret::Matches(items[i], query)) out.push_back(static_cast<std::uint32_t>(i + 1));
  }
  return out;
}

// Keys and values from small alphabets, so that pairs repeat across items,
// some differ only in case, and some items share keys with other values.
class RandomStore {
 public:
  explicit RandomStore(unsigned seed) : rng_(seed) {}

  std::string Text() {
    static const std::vector<std::string> kWords = {
        "a", "A", "b", "app", "App", "id", "", "x y", "\xc3\xa9", "long-value-0123456789"};
    return kWords[Pick(kWords.size())];
  }

  AttributeTable Table(std::size_t max_pairs) {
    std::vector<AttributeTable::Pair> pairs;
    std::size_t n = Pick(max_pairs + 1);
    // The order in which the two Text() calls run is unspecified in C++, so a seed may give other
    // tables under another compiler. Keys can repeat within one list, which FromPairs then has to
    // handle.
    for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(Text(), Text());
    return AttributeTable::FromPairs(std::move(pairs));
  }

  CacheItem Item() {
    CacheItem item;
    item.Label = Text();
    item.LookupProps = Table(4);
    item.Secret.Session = "/org/freedesktop/secrets/session/1";
    item.Secret.ContentType = Pick(2) ? "text/plain" : "application/octet-stream";
    for (std::size_t i = Pick(40); i > 0; --i) {
      item.Secret.Value.push_back(static_cast<std::uint8_t>(Pick(256)));
    }
    return item;
  }

  // Returns 0 to n - 1 inclusive, so n must be at least 1: with 0, n - 1 would wrap to the largest
  // size_t. Table passes max_pairs + 1 for this reason, and Table(3) yields 0 to 3 pairs.
  std::size_t Pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

 private:
  std::mt19937 rng_;
};

TEST(ItemStore, IndexEqualsScanOnRandomStores) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomStore random(seed);
    ItemStore store;
    std::vector<CacheItem> items;
    const std::size_t count = random.Pick(400) + 1;
    for (std::size_t i = 0; i < count; ++i) {
      items.push_back(random.Item());
      store.Add(items.back());
      // Queries run while the store is still growing as well as at its end. With 100 items they
      // run after i = 0, 37, 74 and 99.
      if (i % 37 == 0 || i + 1 == count) {
        for (int q = 0; q < 50; ++q) {
          AttributeTable query = random.Table(3);
          std::vector<std::uint32_t> got;
          store.Search(query, got);
          ASSERT_EQ(got, Scan(items, query));
        }
      }
    }
  }
}

TEST(ItemStore, KeepsEveryFieldAsStored) {
  RandomStore random(7);
  ItemStore store;
  std::vector<CacheItem> items;
  for (int i = 0; i < 300; ++i) {
    items.push_back(random.Item());
    // Item() leaves Parameters unset, so they are filled here, with a zero byte in the middle.
    items.back().Secret.Parameters = {1, 0, 2};
    store.Add(items.back());
  }
  ASSERT_EQ(store.size(), items.size());
  for (std::size_t n = 1; n <= items.size(); ++n) {
    CacheItem got = store.Get(n);
    const CacheItem& want = items[n - 1];
    EXPECT_EQ(got.Label, want.Label);
    EXPECT_EQ(got.LookupProps, want.LookupProps);
    EXPECT_EQ(got.Secret.Session, want.Secret.Session);
    EXPECT_EQ(got.Secret.Parameters, want.Secret.Parameters);
    EXPECT_TRUE(got.Secret.Value == want.Secret.Value) << "item " << n;  // bytes not printed
    EXPECT_EQ(got.Secret.ContentType, want.Secret.ContentType);
  }
}

TEST(ItemStore, LargeSecretsAndManyAttributes) {
  ItemStore store;
  CacheItem big;
  big.Secret.Value.assign(std::size_t{3} << 20, 0x5a);
  std::vector<AttributeTable::Pair> pairs;
  for (int i = 0; i < 5000; ++i) {
    std::string key = "k";  // not "k" + ...: GCC 12 warns falsely (-Wrestrict) on that
    key += std::to_string(i);
    pairs.emplace_back(std::move(key), std::to_string(i));
  }
  big.LookupProps = AttributeTable::FromPairs(std::move(pairs));
  store.Add(big);
  // Item 2 has no attributes, so only a query without pairs can find it.
  store.Add(CacheItem{});
  std::vector<std::uint32_t> got;
  // Both pairs belong to item 1, from opposite ends of its 5000, and a match needs both.
  store.Search(AttributeTable::FromPairs({{"k4999", "4999"}, {"k0", "0"}}), got);
  EXPECT_EQ(got, std::vector<std::uint32_t>{1});
  EXPECT_TRUE(store.Get(1).Secret.Value == big.Secret.Value);
  got.clear();
  // A query without pairs matches every item, including the one with no attributes.
  store.Search(AttributeTable(), got);
  EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 2}));
}

}  // namespace
