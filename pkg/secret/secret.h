// The stored records: a secret as the API carries it, and one stored item.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/wiping_allocator.h"

namespace secret {

/// Byte arrays are wiped when released: they may hold a secret.
using Bytes = std::vector<std::uint8_t, util::WipingAllocator<std::uint8_t>>;

/// A secret as it travels on the bus, "(oayays)"; every field is kept exactly
/// as received.
struct SecretStruct {
  std::string Session;  // object path
  Bytes Parameters;
  Bytes Value;
  std::string ContentType;
};

/// A table from text to text with unique keys ("a{ss}"): an item's lookup
/// attributes, or a search query. Kept as a sorted flat vector: small and
/// cache-friendly for the few attributes items carry.
class AttributeTable {
 public:
  using Pair = std::pair<std::string, std::string>;

  AttributeTable() = default;
  /// Builds the table from pairs in wire order; a repeated key keeps its
  /// last value, as a table filled in order would.
  static AttributeTable FromPairs(std::vector<Pair> pairs);

  /// The value stored under key, or nullptr.
  const std::string* Find(std::string_view key) const;
  bool empty() const { return pairs_.empty(); }
  std::size_t size() const { return pairs_.size(); }
  const std::vector<Pair>& pairs() const { return pairs_; }

  bool operator==(const AttributeTable&) const = default;

 private:
  std::vector<Pair> pairs_;  // sorted by key, keys unique
};

/// One stored item.
struct CacheItem {
  SecretStruct Secret;
  std::string Label;
  AttributeTable LookupProps;
};

/// The attribute-match rule: every (key, value) of query is in item's
/// LookupProps with a byte-for-byte equal value. The empty query matches all.
bool Matches(const CacheItem& item, const AttributeTable& query);

}  // namespace secret
