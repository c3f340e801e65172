// Floods of callers that each stay within their own shares, and of keys
// crafted against the item index; run by RunFlood (floods.h), which probes
// the daemon throughout and reports the row.
//
//   F9-share8, F9-share16  8 and 16 callers each loop on one CreateItem of
//              16,000,000 bytes (600,000 attributes: under a sender's
//              16 MiB share), waiting for each reply; every caller replaces
//              its own item, so the store stays at its size.
//   F10-search40 (in floods.cpp) 40 callers loop on empty-query SearchItems
//              over 1,000,000 items while the probe's SearchItems matches one.
//   F11-attrs  one CreateItem of about 110 MB with 2,700,000 attributes.
//   F12-ordinary, F12-colliding  one CreateItem of 120,000 keys: ordinary
//              ones, and ones crafted to collide in the index under its
//              former unkeyed hash (colliding_keys.h); the store time of each.
#pragma once

#include <cstdint>
#include <string>

#include "bench/options.h"

namespace bench {

std::string ShareCallers8(const Options& o, std::uint64_t& load_calls);
std::string ShareCallers16(const Options& o, std::uint64_t& load_calls);
std::string ManyAttributes(const Options& o, std::uint64_t& load_calls);
std::string OrdinaryKeysFlood(const Options& o, std::uint64_t& load_calls);
std::string CollidingKeysFlood(const Options& o, std::uint64_t& load_calls);

/// Finds or reads the colliding keys before F12-colliding's probe starts, so
/// that the search is not timed as part of the flood. False when none.
bool PrepareCollidingKeys(const Options& o);

}  // namespace bench
