// The items of one collection, stored compactly, with an index from
// attribute pairs to items.
//
// Items are numbered from 1 in the order stored; a collection names item n
// PathBase/n. Per item the store keeps one fixed record; its label,
// parameters and attributes go into one run of a shared arena, its secret
// into a locked arena, and the session path and content type (nearly always
// the same few texts) are interned.
//
// The index maps each distinct (key, value) pair to the items holding it: a
// pair held by one item costs one slot, a pair shared by many a slot and a
// list of item numbers. A search looks up every pair of the query, walks the
// shortest list and checks the other pairs on those items only, so its cost
// follows the number of candidates, not the size of the store.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/secret/arena.h"
#include "pkg/secret/secret.h"

namespace collection {

class ItemStore {
 public:
  ItemStore();

  /// Stores item as number size() + 1.
  void Add(secret::CacheItem item);
  std::size_t size() const { return records_.size(); }

  /// Appends the numbers of the items matching query (the attribute-match
  /// rule), in ascending order.
  void Search(const secret::AttributeTable& query, std::vector<std::uint32_t>& out) const;

  /// Item n (from 1) as it was stored.
  secret::CacheItem Get(std::size_t n) const;

  /// Memory the secrets occupy, and how much of it is locked.
  std::size_t secret_bytes_mapped() const { return secrets_.mapped_bytes(); }
  std::size_t secret_bytes_locked() const { return secrets_.locked_bytes(); }

 private:
  struct Record {
    secret::Arena::Ref data;    // label, parameters, attributes
    secret::Arena::Ref secret;  // the secret value
    std::uint32_t data_size = 0;
    std::uint32_t secret_size = 0;
    std::uint32_t session = 0;       // interned
    std::uint32_t content_type = 0;  // interned
  };

  // One slot of the open-addressing pair index.
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t item = 0;    // 0: empty; else an item holding the pair
    std::uint32_t list = 0;    // 0: that item only; else lists_[list - 1]
    std::uint32_t offset = 0;  // where the pair sits in that item's data run
  };

  // A view of one item's attributes, decoded from its data run.
  class AttributeView;

  std::uint32_t Intern(const std::string& text);
  AttributeView Attributes(std::uint32_t item) const;
  // The slot for (key, value): the one holding it, or the empty one where
  // it would go.
  std::size_t FindSlot(std::string_view key, std::string_view value, std::uint32_t hash) const;
  void IndexPair(std::string_view key, std::string_view value, std::uint32_t item,
                 std::uint32_t offset);
  // Whether the pair at offset in item's data run is (key, value).
  bool PairIs(const Slot& slot, std::string_view key, std::string_view value) const;
  void GrowIndex();

  std::vector<Record> records_;
  secret::Arena data_;
  secret::Arena secrets_;
  std::deque<std::string> interned_;  // stable addresses: intern_ids_ views them
  std::unordered_map<std::string_view, std::uint32_t> intern_ids_;
  std::vector<Slot> slots_;  // size a power of two
  std::size_t used_slots_ = 0;
  std::vector<std::vector<std::uint32_t>> lists_;
};

}  // namespace collection
