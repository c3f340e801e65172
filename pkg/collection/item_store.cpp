/*
 * Stores items compactly and finds them by attribute. Add packs label, parameters and attribute
 * pairs into one data run, puts the secret value in a store of its own, and appends a record whose
 * position gives the item number, counted from 1. A hash table maps each key and value pair to the
 * items holding it; its slots keep no text but point back into the run of the first such item.
 * Search picks candidates from that table and checks them against their runs, and Get rebuilds a
 * whole item.
 */
#include "pkg/collection/item_store.h"

#include <cstring>
#include <functional>

namespace collection {
namespace {

// Lengths inside a data run are LEB128 varints: one byte for short texts.
std::size_t VarintSize(std::size_t n) {
  // Must agree with PutVarint byte for byte, as Add reserves exactly the computed size: 127 takes
  // one byte, 128 two.
  std::size_t size = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++size;
  }
  return size;
}

// Writes seven bits at a time, lowest first, with the high bit set while more follow: 300 becomes
// 0xAC 0x02.
std::uint8_t* PutVarint(std::uint8_t* p, std::size_t n) {
  while (n >= 0x80) {
    *p++ = static_cast<std::uint8_t>(n | 0x80);
    n >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(n);
  return p;
}

std::uint8_t* PutText(std::uint8_t* p, const void* data, std::size_t size) {
  p = PutVarint(p, size);
  // An empty vector's data() may be null, which memcpy does not accept even for size 0.
  if (size != 0) std::memcpy(p, data, size);
  return p + size;
}

// Reads a run back in the order it was written. It knows no end, so it may only be used on runs
// that Add built and for as many fields as they hold.
class Reader {
 public:
  explicit Reader(const std::uint8_t* p) : p_(p) {}
  std::size_t Varint() {
    std::size_t n = 0;
    for (int shift = 0;; shift += 7) {
      std::uint8_t b = *p_++;
      n |= static_cast<std::size_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return n;
    }
  }
  std::string_view Text() {
    std::size_t size = Varint();
    std::string_view t(reinterpret_cast<const char*>(p_), size);
    p_ += size;
    return t;
  }
  const std::uint8_t* position() const { return p_; }

 private:
  const std::uint8_t* p_;
};

// Mixed in 64 bits whatever the width of size_t (and so of std::hash), then
// folded to the 32 bits a slot keeps.
std::uint32_t PairHash(std::string_view key, std::string_view value) {
  std::uint64_t h = std::hash<std::string_view>{}(key);
  h ^= std::uint64_t{std::hash<std::string_view>{}(value)} + 0x9e3779b97f4a7c15ULL + (h << 6) +
       (h >> 2);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

constexpr std::size_t kInitialSlots = 64;

}  // namespace

// The attributes part of a data run: a count, then key and value texts,
// keys in ascending order.
class ItemStore::AttributeView {
 public:
  AttributeView(const std::uint8_t* start, std::size_t count) : start_(start), count_(count) {}

  const std::uint8_t* start() const { return start_; }
  std::size_t count() const { return count_; }

  template <class F>
  void ForEach(F f) const {
    Reader r(start_);
    for (std::size_t i = 0; i < count_; ++i) {
      std::string_view k = r.Text();
      std::string_view v = r.Text();
      f(k, v);
    }
  }

  /// Whether the item holds every pair of query. Both are sorted by key,
  /// so one merge walk decides, whatever their sizes.
  bool HasAll(const secret::AttributeTable& query) const {
    // The reader is never rewound between query keys, which is why both sides must be sorted. With
    // an item holding a=1 and c=3, a query for c=3 passes over a and matches c; a query for b=2
    // meets c first and fails, as b can no longer follow.
    Reader r(start_);
    std::size_t left = count_;
    for (const auto& [key, value] : query.pairs()) {
      for (;;) {
        if (left == 0) return false;
        std::string_view k = r.Text();
        std::string_view v = r.Text();
        --left;
        if (k < key) continue;
        if (k > key || v != value) return false;
        break;
      }
    }
    return true;
  }

 private:
  const std::uint8_t* start_;
  std::size_t count_;
};

ItemStore::ItemStore() : data_(false), secrets_(true), slots_(kInitialSlots) {}

// Equal texts share one id, their index in interned_, so a record holds a small number instead of
// its own copy.
std::uint32_t ItemStore::Intern(const std::string& text) {
  auto it = intern_ids_.find(text);
  if (it != intern_ids_.end()) return it->second;
  interned_.push_back(text);
  auto id = static_cast<std::uint32_t>(interned_.size() - 1);
  intern_ids_.emplace(interned_.back(), id);
  return id;
}

ItemStore::AttributeView ItemStore::Attributes(std::uint32_t item) const {
  const Record& rec = records_[item - 1];
  Reader r(data_.Get(rec.data, rec.data_size).data());
  // Label and parameters vary in length, so they have to be read over to reach the count.
  r.Text();  // label
  r.Text();  // parameters
  std::size_t count = r.Varint();
  return AttributeView(r.position(), count);
}

// Returns the slot holding the pair, or else the empty slot where it would go. The mask works
// because the table size is a power of two, from 64 on by doubling, and the probe ends because Add
// keeps at least three slots in ten empty.
std::size_t ItemStore::FindSlot(std::string_view key, std::string_view value,
                                std::uint32_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.item == 0) return i;
    if (s.hash == hash && PairIs(s, key, value)) return i;
  }
}

// With 64 slots, Add lets 44 pairs in (440 <= 448) and grows at 45 (450 > 448). Slots move by
// their stored hash, with no text compared, since no two hold the same pair: hash 80 goes from
// home slot 16 of 64 to 80 of 128.
void ItemStore::GrowIndex() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.item == 0) continue;
    std::size_t i = s.hash & mask;
    while (slots_[i].item != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

bool ItemStore::PairIs(const Slot& slot, std::string_view key, std::string_view value) const {
  const Record& rec = records_[slot.item - 1];
  Reader r(data_.Get(rec.data, rec.data_size).data() + slot.offset);
  return r.Text() == key && r.Text() == value;
}

// The slot itself holds a pair's first item, and a list is made only for the second. With items 3
// and 7, the slot keeps item 3 and its offset while the list becomes {3, 7}. List numbers count
// from 1, so that 0 can mean none.
void ItemStore::IndexPair(std::string_view key, std::string_view value, std::uint32_t item,
                          std::uint32_t offset) {
  const std::uint32_t hash = PairHash(key, value);
  Slot& s = slots_[FindSlot(key, value, hash)];
  if (s.item == 0) {
    s = Slot{hash, item, 0, offset};
    ++used_slots_;
    return;
  }
  if (s.list == 0) {
    lists_.push_back({s.item});
    s.list = static_cast<std::uint32_t>(lists_.size());
  }
  lists_[s.list - 1].push_back(item);
}

void ItemStore::Add(secret::CacheItem item) {
  const auto& pairs = item.LookupProps.pairs();
  // Room in the index first, so that nothing below fails half-way.
  while ((used_slots_ + pairs.size()) * 10 > slots_.size() * 7) GrowIndex();

  const auto& params = item.Secret.Parameters;
  // Label "db", no parameters and the one pair k=v1 take 3 + 1 + 1 + 2 + 3 = 10 bytes, and the
  // pair's offset is 5.
  std::size_t size = VarintSize(item.Label.size()) + item.Label.size() + VarintSize(params.size()) +
                     params.size() + VarintSize(pairs.size());
  for (const auto& [k, v] : pairs) {
    size += VarintSize(k.size()) + k.size() + VarintSize(v.size()) + v.size();
  }

  Record rec;
  rec.data_size = static_cast<std::uint32_t>(size);
  std::uint8_t* const run = data_.Reserve(size, rec.data);
  std::uint8_t* p = run;
  p = PutText(p, item.Label.data(), item.Label.size());
  p = PutText(p, params.data(), params.size());
  p = PutVarint(p, pairs.size());
  std::vector<std::uint32_t> offsets;
  offsets.reserve(pairs.size());
  for (const auto& [k, v] : pairs) {
    offsets.push_back(static_cast<std::uint32_t>(p - run));
    p = PutText(p, k.data(), k.size());
    p = PutText(p, v.data(), v.size());
  }
  rec.secret = secrets_.Store(item.Secret.Value);
  rec.secret_size = static_cast<std::uint32_t>(item.Secret.Value.size());
  rec.session = Intern(item.Secret.Session);
  rec.content_type = Intern(item.Secret.ContentType);
  records_.push_back(rec);

  // Indexing comes after the record is appended, because FindSlot may compare against a pair of
  // this same item and reads it through records_.
  const auto number = static_cast<std::uint32_t>(records_.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    IndexPair(pairs[i].first, pairs[i].second, number, offsets[i]);
  }
}

void ItemStore::Search(const secret::AttributeTable& query, std::vector<std::uint32_t>& out) const {
  const std::uint32_t n = static_cast<std::uint32_t>(records_.size());
  if (query.empty()) {
    out.reserve(out.size() + n);
    for (std::uint32_t i = 1; i <= n; ++i) out.push_back(i);
    return;
  }
  // The pair held by the fewest items bounds the candidates.
  const Slot* best = nullptr;
  std::size_t best_count = 0;
  for (const auto& [k, v] : query.pairs()) {
    const Slot& s = slots_[FindSlot(k, v, PairHash(k, v))];
    if (s.item == 0) return;  // no item holds this pair
    // A slot without a list stands for exactly one item.
    std::size_t count = s.list == 0 ? 1 : lists_[s.list - 1].size();
    if (best == nullptr || count < best_count) {
      best = &s;
      best_count = count;
    }
  }
  auto consider = [&](std::uint32_t item) {
    // For a single pair the index is already the answer, as FindSlot compared the texts. With
    // more, each candidate's run is checked: if one pair is held by 500 items and another by 3,
    // only 3 runs are read.
    if (query.size() > 1 && !Attributes(item).HasAll(query)) return;
    out.push_back(item);
  };
  if (best->list == 0) {
    consider(best->item);
  } else {
    for (std::uint32_t item : lists_[best->list - 1]) consider(item);
  }
}

secret::CacheItem ItemStore::Get(std::size_t n) const {
  // at() throws std::out_of_range for a number past the last item, and for 0 too, where n - 1
  // wraps to the largest size_t.
  const Record& rec = records_.at(n - 1);
  secret::CacheItem item;
  Reader r(data_.Get(rec.data, rec.data_size).data());
  item.Label = std::string(r.Text());
  std::string_view params = r.Text();
  item.Secret.Parameters.assign(params.begin(), params.end());
  std::vector<secret::AttributeTable::Pair> pairs;
  Attributes(static_cast<std::uint32_t>(n)).ForEach([&](std::string_view k, std::string_view v) {
    pairs.emplace_back(std::string(k), std::string(v));
  });
  item.LookupProps = secret::AttributeTable::FromPairs(std::move(pairs));
  auto value = secrets_.Get(rec.secret, rec.secret_size);
  item.Secret.Value.assign(value.begin(), value.end());
  item.Secret.Session = interned_[rec.session];
  item.Secret.ContentType = interned_[rec.content_type];
  return item;
}

}  // namespace collection
