// Attribute keys that all fall into one run of the item index under the
// index's former, unkeyed pair hash: libstdc++'s std::hash<std::string_view>
// of key and value, folded to 32 bits (OldPairHash). Every key's pair
// (key, "v") shares the low kCollidingBits bits of that hash, so an index of
// up to 2^kCollidingBits slots probes linearly through all of them: storing
// n such keys costs n^2 probes where ordinary keys cost n.
//
// Finding them takes tens of core-minutes, so they are computed once, on
// every core given, within a time bound, and kept in a cache file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

/// The bits of the pair hash that the colliding keys share: enough for an
/// index of 120,000 pairs at 70% load (2^18 slots).
inline constexpr unsigned kCollidingBits = 18;
/// Every key is this long, ordinary keys as well, so the two floods carry
/// calls of one size.
inline constexpr std::size_t kKeyLength = 11;

/// The index's pair hash before it was keyed (pkg/collection/item_store.cpp):
/// a fixed function, the same in every process.
std::uint32_t OldPairHash(std::string_view key, std::string_view value);

/// `count` keys of kKeyLength whose pairs (key, "v") share the low
/// kCollidingBits bits of OldPairHash. Read from cache_file when it holds
/// them for this hash, else searched on `threads` threads for at most
/// `max_seconds` and written there (fewer keys when the bound ran out; the
/// reason on stderr). Empty when none were found.
std::vector<std::string> CollidingKeys(std::size_t count, const std::string& cache_file,
                                       unsigned threads, double max_seconds);

/// `count` ordinary keys of kKeyLength ("k" and a zero-padded counter).
std::vector<std::string> OrdinaryKeys(std::size_t count);

/// The default cache file: ${XDG_CACHE_HOME:-~/.cache}/memsecretd/colliding-keys.txt.
std::string DefaultKeyCache();

}  // namespace bench
