#include "pkg/secret/secret.h"

#include <algorithm>

namespace secret {

AttributeTable AttributeTable::FromPairs(std::vector<Pair> pairs) {
  // A stable sort keeps wire order among equal keys, so the last one of each
  // run is the value that wins.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Pair& a, const Pair& b) { return a.first < b.first; });
  AttributeTable table;
  table.pairs_.reserve(pairs.size());
  for (Pair& p : pairs) {
    if (!table.pairs_.empty() && table.pairs_.back().first == p.first) {
      table.pairs_.back().second = std::move(p.second);
    } else {
      table.pairs_.push_back(std::move(p));
    }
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
