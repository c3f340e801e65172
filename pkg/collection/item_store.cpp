#include "pkg/collection/item_store.h"

#include <algorithm>
#include <cstring>

#include "pkg/collection/pair_hash.h"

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

// A hash's 64 bits folded to the 32 a slot keeps.
std::uint32_t Fold(std::uint64_t h) { return static_cast<std::uint32_t>(h ^ (h >> 32)); }

// The encoding of (key, value) as a data run holds it.
template <class Buffer>
void EncodePair(Buffer& out, std::string_view key, std::string_view value) {
  out.Resize(VarintSize(key.size()) + key.size() + VarintSize(value.size()) + value.size());
  std::uint8_t* p = PutText(out.data(), key.data(), key.size());
  PutText(p, value.data(), value.size());
}

constexpr std::size_t kInitialSlots = 64;
constexpr unsigned kInitialShift = 32 - 6;
static_assert(std::size_t{1} << (32 - kInitialShift) == kInitialSlots);

// Runs from this size on are prepared in mappings of their own, as the
// arenas would place them anyway (a quarter of their largest chunk).
constexpr std::size_t kOwnRun = std::size_t{256} << 10;

// Entries of this many pairs on are sorted by radix.
constexpr std::size_t kRadixSortFrom = 4096;

}  // namespace

void ItemStore::SortByHash(std::span<PairEntry> entries) {
  if (entries.size() < kRadixSortFrom) {
    std::sort(entries.begin(), entries.end(),
              [](const PairEntry& a, const PairEntry& b) { return a.hash < b.hash; });
    return;
  }
  // Least significant digit first, 16 bits a pass: two passes over the
  // entries where std::sort makes about log2(n) of them, and a large item
  // has millions (for two million pairs, about 20 ms against 125). Written
  // here because the standard library has no radix sort.
  std::vector<PairEntry> scratch(entries.size());
  std::vector<std::uint32_t> starts(std::size_t{1} << 16);
  auto pass = [&starts](std::span<const PairEntry> from, PairEntry* to, unsigned shift) {
    std::fill(starts.begin(), starts.end(), 0);
    for (const PairEntry& e : from) ++starts[(e.hash >> shift) & 0xffff];
    std::uint32_t sum = 0;
    for (std::uint32_t& start : starts) {
      const std::uint32_t count = start;
      start = sum;
      sum += count;
    }
    for (const PairEntry& e : from) to[starts[(e.hash >> shift) & 0xffff]++] = e;
  };
  pass(entries, scratch.data(), 0);
  pass(scratch, entries.data(), 16);
}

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

ItemStore::ItemStore()
    : data_(false), secrets_(true), slots_(kInitialSlots), slot_shift_(kInitialShift) {
  // The key is drawn now, at start-up, while the kernel's random source is
  // surely at hand.
  PairHash::ForProcess();
}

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

std::size_t ItemStore::FindSlot(const std::uint8_t* pair, std::uint32_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash >> slot_shift_;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.item == 0) return i;
    if (s.hash == hash && PairIs(s, pair)) return i;
  }
}

bool ItemStore::PairIs(const Slot& slot, const std::uint8_t* pair) const {
  const Record& rec = records_[slot.item - 1];
  Reader stored(data_.Get(rec.data, rec.data_size).data() + slot.offset);
  Reader wanted(pair);
  return stored.Text() == wanted.Text() && stored.Text() == wanted.Text();
}

std::size_t ItemStore::SlotsFor(std::size_t more) const {
  // At most 70% of the slots in use, so that probe runs stay short.
  std::size_t count = slots_.size();
  while (used_slots_ + more > count * 7 / 10) count *= 2;
  return count;
}

std::size_t ItemStore::IndexSizeFor(const PreparedItem& item) const {
  const std::size_t count = SlotsFor(item.pairs_.size());
  return count == slots_.size() ? 0 : count;
}

std::size_t ItemStore::IndexRoomLeft() const {
  const std::size_t limit = slots_.size() * 7 / 10;
  return limit > used_slots_ ? limit - used_slots_ : 0;
}

void ItemStore::ReserveIndex(PreparedItem& item, std::size_t slot_count) {
  if (slot_count != 0) item.room_ = std::vector<Slot>(slot_count);
}

void ItemStore::MakeRoom(std::vector<Slot>& room, std::size_t more) {
  const std::size_t count = SlotsFor(more);
  if (count == slots_.size()) return;
  if (room.size() != count) room = std::vector<Slot>(count);
  unsigned shift = slot_shift_;
  while ((std::size_t{1} << (32 - shift)) < count) --shift;
  // In table order the old slots are (but for a wrapped run) in hash order,
  // and so land in the new table in order: one pass over each.
  const std::size_t mask = count - 1;
  for (const Slot& s : slots_) {
    if (s.item == 0) continue;
    std::size_t i = s.hash >> shift;
    while (room[i].item != 0) i = (i + 1) & mask;
    room[i] = s;
  }
  // The old table goes with room, freed by its owner.
  slots_.swap(room);
  slot_shift_ = shift;
}

void ItemStore::IndexPair(std::uint32_t item, const std::uint8_t* run, const PairEntry& pair) {
  Slot& s = slots_[FindSlot(run + pair.offset, pair.hash)];
  if (s.item == 0) {
    s = Slot{pair.hash, item, 0, pair.offset};
    ++used_slots_;
    return;
  }
  if (s.list == 0) {
    lists_.push_back({s.item});
    s.list = static_cast<std::uint32_t>(lists_.size());
  }
  lists_[s.list - 1].push_back(item);
}

void ItemStore::IndexPairs(std::uint32_t item, const std::uint8_t* run,
                           std::span<const PairEntry> pairs) {
  const std::size_t lists_before = lists_.size();
  std::size_t done = 0;
  try {
    for (; done < pairs.size(); ++done) IndexPair(item, run, pairs[done]);
  } catch (...) {
    UnindexPairs(item, run, pairs.first(std::min(done + 1, pairs.size())), lists_before);
    throw;
  }
}

void ItemStore::UnindexPairs(std::uint32_t item, const std::uint8_t* run,
                             std::span<const PairEntry> pairs, std::size_t lists_before) {
  // Last first: each slot is then found where it was put, and emptying it
  // leaves the table as it was before that pair came.
  for (std::size_t i = pairs.size(); i > 0; --i) {
    const PairEntry& pair = pairs[i - 1];
    Slot& s = slots_[FindSlot(run + pair.offset, pair.hash)];
    if (s.item == 0) continue;
    if (s.list == 0) {
      if (s.item == item) {
        s = Slot{};
        --used_slots_;
      }
      continue;
    }
    std::vector<std::uint32_t>& list = lists_[s.list - 1];
    if (!list.empty() && list.back() == item) list.pop_back();
    // A list made for this item: the slot holds its first item alone again.
    if (s.list > lists_before) s.list = 0;
  }
  lists_.erase(lists_.begin() + static_cast<std::ptrdiff_t>(lists_before), lists_.end());
}

ItemStore::PreparedItem ItemStore::Prepare(secret::CacheItem item) {
  const PairHash& hash = PairHash::ForProcess();
  PreparedItem prepared;
  const auto& pairs = item.LookupProps.pairs();
  const auto& params = item.Secret.Parameters;
  std::size_t size = VarintSize(item.Label.size()) + item.Label.size() + VarintSize(params.size()) +
                     params.size() + VarintSize(pairs.size());
  for (const auto& [k, v] : pairs) {
    size += VarintSize(k.size()) + k.size() + VarintSize(v.size()) + v.size();
  }

  std::uint8_t* run = nullptr;
  if (size >= kOwnRun) {
    prepared.run_block_ = secret::Arena::Block(size, false);
    run = prepared.run_block_.data();
  } else {
    prepared.run_.Resize(size);
    run = prepared.run_.data();
  }
  std::uint8_t* p = run;
  p = PutText(p, item.Label.data(), item.Label.size());
  p = PutText(p, params.data(), params.size());
  p = PutVarint(p, pairs.size());
  prepared.pairs_.Resize(pairs.size());
  PairEntry* entry = prepared.pairs_.data();
  for (const auto& [k, v] : pairs) {
    std::uint8_t* const pair = p;
    p = PutText(p, k.data(), k.size());
    p = PutText(p, v.data(), v.size());
    *entry++ = PairEntry{Fold(hash({pair, p})), static_cast<std::uint32_t>(pair - run)};
  }
  // In slot order, so that Commit fills the index in one pass over it
  // rather than at random across it (for two million pairs, 13 ms under
  // the lock against 70).
  SortByHash(prepared.pairs_.span());

  secret::Bytes& value = item.Secret.Value;
  if (value.size() >= kOwnRun) {
    // Straight into locked memory; the wiping vector is wiped as it goes.
    prepared.secret_block_ = secret::Arena::Block(value.size(), true);
    std::memcpy(prepared.secret_block_.data(), value.data(), value.size());
  } else {
    prepared.secret_ = std::move(value);
  }
  prepared.session_ = std::move(item.Secret.Session);
  prepared.content_type_ = std::move(item.Secret.ContentType);
  return prepared;
}

void ItemStore::Commit(PreparedItem&& item) {
  // Nothing below leaves a trace that a reader could see until the record
  // is in: room, interned texts and arena space are only spent.
  MakeRoom(item.room_, item.pairs_.size());
  Record rec;
  rec.session = Intern(item.session_);
  rec.content_type = Intern(item.content_type_);
  rec.data_size = static_cast<std::uint32_t>(item.run_size());
  if (item.run_block_.empty()) {
    std::memcpy(data_.Reserve(item.run_.size(), rec.data), item.run_.data(), item.run_.size());
  } else {
    rec.data = data_.Adopt(item.run_block_);
  }
  if (item.secret_block_.empty()) {
    rec.secret = secrets_.Store(item.secret_);
    rec.secret_size = static_cast<std::uint32_t>(item.secret_.size());
  } else {
    rec.secret_size = static_cast<std::uint32_t>(item.secret_block_.size());
    rec.secret = secrets_.Adopt(item.secret_block_);
  }
  records_.push_back(rec);

  const auto number = static_cast<std::uint32_t>(records_.size());
  const std::uint8_t* const run = data_.Get(rec.data, rec.data_size).data();
  try {
    IndexPairs(number, run, item.pairs_.span());
  } catch (...) {
    records_.pop_back();
    throw;
  }
}

void ItemStore::Add(secret::CacheItem item) { Commit(Prepare(std::move(item))); }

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
  const PairHash& hash = PairHash::ForProcess();
  InlineBuffer<std::uint8_t, 128> pair;
  for (const auto& [k, v] : query.pairs()) {
    EncodePair(pair, k, v);
    const Slot& s = slots_[FindSlot(pair.data(), Fold(hash(pair.span())))];
    if (s.item == 0) return;  // no item holds this pair
    std::size_t count = s.list == 0 ? 1 : lists_[s.list - 1].size();
    if (best == nullptr || count < best_count) {
      best = &s;
      best_count = count;
    }
  }
  auto consider = [&](std::uint32_t item) {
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
