#include "pkg/secret/secret.h"

#include <algorithm>
#include <cstdint>
#include <numeric>

namespace secret {

AttributeTable AttributeTable::FromPairs(std::vector<Pair> pairs) {
  AttributeTable table;
  // Keys strictly ascending (what many clients send): already the table.
  if (std::adjacent_find(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
        return !(a.first < b.first);
      }) == pairs.end()) {
    table.pairs_ = std::move(pairs);
    return table;
  }
  // Otherwise the positions are sorted, by key and then by position: among
  // equal keys the last one, the value that wins, comes last. Sorting
  // positions moves 4 bytes where sorting pairs would move two strings.
  std::vector<std::uint32_t> order(pairs.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&pairs](std::uint32_t a, std::uint32_t b) {
    const int c = pairs[a].first.compare(pairs[b].first);
    return c < 0 || (c == 0 && a < b);
  });
  table.pairs_.reserve(pairs.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && pairs[order[i + 1]].first == pairs[order[i]].first) continue;
    table.pairs_.push_back(std::move(pairs[order[i]]));
  }
  return table;
}

const std::string* AttributeTable::Find(std::string_view key) const {
  auto it = std::lower_bound(pairs_.begin(), pairs_.end(), key,
                             [](const Pair& p, std::string_view k) { return p.first < k; });
  if (it == pairs_.end() || it->first != key) return nullptr;
  return &it->second;
}

bool Matches(const CacheItem& item, const AttributeTable& query) {
  for (const auto& [key, value] : query.pairs()) {
    const std::string* stored = item.LookupProps.Find(key);
    if (stored == nullptr || *stored != value) return false;
  }
  return true;
}

}  // namespace secret
