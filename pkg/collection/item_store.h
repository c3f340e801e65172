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
// follows the number of candidates, not the size of the store. Pairs are
// hashed with a key secret to this process (PairHash), so no caller can
// choose keys that crowd one run of slots.
//
// Storing is split in two, so that a large item holds the state lock only
// for what must change the store: Prepare (no store, no lock) encodes the
// item's data run, hashes its pairs and puts large runs in mappings of their
// own; Commit (under the lock) takes the number, places the runs and fills
// the index slots, in slot order.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/collection/inline_buffer.h"
#include "pkg/secret/arena.h"
#include "pkg/secret/secret.h"

namespace collection {

class ItemStore {
 public:
  class PreparedItem;

  ItemStore();

  /// Makes item ready to store. Touches no store: safe without any lock.
  static PreparedItem Prepare(secret::CacheItem item);
  /// Stores a prepared item as number size() + 1: whole, or, when memory
  /// runs out (bad_alloc), not at all.
  void Commit(PreparedItem&& item);
  /// The index size that Commit(item) would grow the index to, or 0 when it
  /// need not grow. With ReserveIndex, a caller allocates that memory
  /// without holding the store's lock.
  std::size_t IndexSizeFor(const PreparedItem& item) const;
  /// How many more pairs the index holds before it must grow.
  std::size_t IndexRoomLeft() const;
  /// Gives item the room for an index of slot_count slots (from
  /// IndexSizeFor; 0: none). Touches no store.
  static void ReserveIndex(PreparedItem& item, std::size_t slot_count);
  /// Prepare, then Commit.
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

  // One pair of an item being stored: its hash, and where it sits in the
  // item's data run.
  struct PairEntry {
    std::uint32_t hash = 0;
    std::uint32_t offset = 0;
  };

  // One slot of the open-addressing pair index. A pair's first slot is
  // given by the high bits of its hash, so that slots in hash order are
  // slots in table order, at every table size.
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
  // The slot for the encoded pair: the one holding it, or the empty one
  // where it would go.
  std::size_t FindSlot(const std::uint8_t* pair, std::uint32_t hash) const;
  // Whether the slot's pair is the encoded pair.
  bool PairIs(const Slot& slot, const std::uint8_t* pair) const;
  static void SortByHash(std::span<PairEntry> entries);
  // The index size at which more pairs fit.
  std::size_t SlotsFor(std::size_t more) const;
  // Grows the index, if need be, so that more pairs fit: into room when it
  // has the size wanted. room is left holding what it does not need.
  void MakeRoom(std::vector<Slot>& room, std::size_t more);
  // Indexes item's pairs (their hashes and offsets in run); on failure
  // takes back what it did.
  void IndexPairs(std::uint32_t item, const std::uint8_t* run, std::span<const PairEntry> pairs);
  void IndexPair(std::uint32_t item, const std::uint8_t* run, const PairEntry& pair);
  void UnindexPairs(std::uint32_t item, const std::uint8_t* run, std::span<const PairEntry> pairs,
                    std::size_t lists_before);

  std::vector<Record> records_;
  secret::Arena data_;
  secret::Arena secrets_;
  std::deque<std::string> interned_;  // stable addresses: intern_ids_ views them
  std::unordered_map<std::string_view, std::uint32_t> intern_ids_;
  std::vector<Slot> slots_;  // size a power of two
  unsigned slot_shift_;      // hash >> slot_shift_: a pair's first slot
  std::size_t used_slots_ = 0;
  std::vector<std::vector<std::uint32_t>> lists_;
};

/// An item ready to store (ItemStore::Prepare), and nothing more: moving it
/// moves its memory, dropping it wipes its secret.
class ItemStore::PreparedItem {
 public:
  PreparedItem(PreparedItem&&) noexcept = default;
  PreparedItem& operator=(PreparedItem&&) noexcept = default;
  ~PreparedItem() = default;

  /// How many attribute pairs the item holds.
  std::size_t pair_count() const { return pairs_.size(); }

 private:
  friend class ItemStore;
  PreparedItem() = default;

  // Room for the data run and the pair entries of a typical item.
  static constexpr std::size_t kInlineRun = 192;
  static constexpr std::size_t kInlinePairs = 8;

  const std::uint8_t* run() const { return run_block_.empty() ? run_.data() : run_block_.data(); }
  std::size_t run_size() const { return run_block_.empty() ? run_.size() : run_block_.size(); }

  // The data run (label, parameters, attributes); a large one in a mapping
  // of its own, which the store adopts.
  InlineBuffer<std::uint8_t, kInlineRun> run_;
  secret::Arena::Block run_block_;
  // The secret: a small one in wiping memory until Commit copies it into the
  // locked arena; a large one already in locked memory, adopted as it is.
  secret::Bytes secret_;
  secret::Arena::Block secret_block_;
  std::string session_;
  std::string content_type_;
  InlineBuffer<PairEntry, kInlinePairs> pairs_;  // in order of hash
  // An index to grow into (ReserveIndex); after Commit, the one grown out
  // of, so that it is freed where its owner drops it.
  std::vector<Slot> room_;
};

}  // namespace collection
