// What storing costs in the item store, in wall time: many small items as
// the benchmark's CreateItem stores them (built, then stored), one huge item as the benchmark's
// largest call carries, and building attribute tables. Run it on a quiet
// machine, before and after a change, and compare the two runs' figures:
//
//   build/tests/perf/item_store_cost
//
// Under callgrind (`valgrind --tool=callgrind`) the same program gives
// instruction counts per function.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "pkg/collection/item_store.h"
#include "pkg/secret/secret.h"

namespace {

using collection::ItemStore;
using secret::AttributeTable;
using secret::CacheItem;
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

CacheItem SmallItem(std::size_t id) {
  CacheItem item;
  item.Label = "bench item";
  item.LookupProps =
      AttributeTable::FromPairs({{"app", "memsecretd-bench"}, {"id", std::to_string(id)}});
  item.Secret.Session = "/org/freedesktop/secrets/session/1";
  item.Secret.ContentType = "text/plain";
  item.Secret.Value.assign(32, 0x5a);
  return item;
}

// Keys "a1", "a2", ...: in wire order, which is not the sorted order.
std::vector<AttributeTable::Pair> HugePairs(std::size_t count) {
  std::vector<AttributeTable::Pair> pairs;
  pairs.reserve(count);
  pairs.emplace_back("flood", "huge");
  for (std::size_t i = 1; i < count; ++i) {
    std::string key = "a";
    key += std::to_string(i);
    pairs.emplace_back(std::move(key), "v");
  }
  return pairs;
}

// Each item built as CreateItem builds it (its attribute table included),
// then stored: the model's whole share of one call.
void SmallItems(std::size_t prefill, std::size_t measured) {
  ItemStore store;
  for (std::size_t i = 0; i < prefill; ++i) store.Add(SmallItem(i));
  const Clock::time_point t = Clock::now();
  for (std::size_t i = 0; i < measured; ++i) store.Add(SmallItem(prefill + i));
  std::printf("small items, store of %zu: %.3f us per item built and stored\n", prefill,
              MsSince(t) * 1000 / static_cast<double>(measured));
}

void HugeItem(std::size_t prefill, std::size_t attributes, std::size_t secret_bytes) {
  ItemStore store;
  for (std::size_t i = 0; i < prefill; ++i) store.Add(SmallItem(i));
  CacheItem item;
  item.LookupProps = AttributeTable::FromPairs(HugePairs(attributes));
  item.Secret.Value.assign(secret_bytes, 0x5a);
  Clock::time_point t = Clock::now();
  ItemStore::PreparedItem prepared = ItemStore::Prepare(std::move(item));
  const double prepare_ms = MsSince(t);
  ItemStore::ReserveIndex(prepared, store.IndexSizeFor(prepared));
  t = Clock::now();
  store.Commit(std::move(prepared));
  std::printf(
      "one item of %zu attributes, %zu MiB secret, store of %zu: Prepare %.1f ms, Commit %.1f ms\n",
      attributes, secret_bytes >> 20, prefill, prepare_ms, MsSince(t));
}

// The commit of the small item that makes an index of at least min_slots
// slots grow, with its new table allocated by the committer (as CreateItem
// does when the room left says so) and without.
void Growth(std::size_t min_slots) {
  for (const bool reserved : {false, true}) {
    ItemStore store;
    std::size_t n = 0;
    // Each item adds one slot (its "id"; "app" is shared).
    while (n < min_slots / 2 || store.IndexRoomLeft() > 1) {
      store.Add(SmallItem(n++));
    }
    ItemStore::PreparedItem prepared = ItemStore::Prepare(SmallItem(n));
    const std::size_t slots = store.IndexSizeFor(prepared);
    if (reserved) ItemStore::ReserveIndex(prepared, slots);
    const Clock::time_point t = Clock::now();
    store.Commit(std::move(prepared));
    std::printf("the small item that grows the index to %zu slots (%zu items): Commit %.1f ms%s\n",
                slots, n, MsSince(t), reserved ? ", its room made before" : "");
  }
}

void Tables(std::size_t count) {
  std::vector<AttributeTable::Pair> wire = HugePairs(count);
  std::vector<AttributeTable::Pair> sorted = wire;
  std::sort(sorted.begin(), sorted.end());
  Clock::time_point t = Clock::now();
  AttributeTable a = AttributeTable::FromPairs(std::move(wire));
  const double wire_ms = MsSince(t);
  t = Clock::now();
  AttributeTable b = AttributeTable::FromPairs(std::move(sorted));
  const double sorted_ms = MsSince(t);
  std::printf("FromPairs of %zu pairs: %.1f ms in wire order, %.1f ms sorted (%s)\n", count,
              wire_ms, sorted_ms, a == b ? "equal" : "DIFFERENT");
  // A few pairs, as most clients send them.
  std::vector<std::vector<AttributeTable::Pair>> few(200000,
                                                     {{"app", "x"}, {"id", "17"}, {"user", "me"}});
  t = Clock::now();
  std::size_t total = 0;
  for (auto& pairs : few) total += AttributeTable::FromPairs(std::move(pairs)).size();
  std::printf("FromPairs of 3 sorted pairs: %.3f us each (%zu)\n",
              MsSince(t) * 1000 / static_cast<double>(few.size()), total);
}

}  // namespace

int main() {
  SmallItems(10000, 200000);
  SmallItems(1000000, 200000);
  HugeItem(0, 2000000, std::size_t{60} << 20);
  HugeItem(1000000, 2700000, std::size_t{16} << 20);
  Growth(std::size_t{4} << 20);
  Tables(2000000);
  return 0;
}
