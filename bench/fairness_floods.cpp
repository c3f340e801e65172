#include "bench/fairness_floods.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "bench/colliding_keys.h"
#include "bench/output.h"
#include "bench/suite.h"
#include "bus/bus_error.h"
#include "pkg/api/names.h"

namespace bench {
namespace {

using bus::Value;
using Clock = std::chrono::steady_clock;

constexpr int kCallTimeoutMs = 300000;
constexpr double kKeySearchSeconds = 900;  // the bound on finding the keys

double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::size_t Scaled(const Options& o, std::size_t n) {
  return std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(n) * o.flood_scale));
}

std::size_t Align(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// The bytes a {ss} entry adds to an array on the wire, from an offset
// aligned to 8: the entry's struct padding, then two length-prefixed texts.
std::size_t EntryBytes(std::size_t key, std::size_t value) {
  return Align(Align(4 + key + 1, 4) + 4 + value + 1, 8);
}

Value Entry(std::string key, std::string value) {
  return Value::DictEntry(Value::String(std::move(key)), Value::String(std::move(value)));
}

// CreateItem of the given attributes and a secret of secret_bytes bytes.
libdbus::MethodCall CreateWith(const std::string& dest, Value::List attributes,
                               std::size_t secret_bytes, bool replace) {
  Value properties = Value::Array(
      "{sv}", {Value::DictEntry(Value::String("org.freedesktop.Secret.Item.Attributes"),
                                Value::Variant(Value::Array("{ss}", std::move(attributes))))});
  Value secret = Value::Struct({Value::ObjectPath("/"), Value::ByteArray({}),
                                Value::ByteArray(Value::Bytes(secret_bytes, 0x5a)),
                                Value::String("application/octet-stream")});
  return libdbus::MethodCall{dest,
                             api::kCollectionPath,
                             api::kPropertiesInterface,
                             "CreateItem",
                             {std::move(properties), std::move(secret), Value::Bool(replace)}};
}

// The items that hold every pair of query, or nothing when the search failed.
std::optional<std::size_t> Count(const Options& o, Value::List query) {
  auto client = Connect(o);
  if (!client) return std::nullopt;
  auto r = client->Call(libdbus::MethodCall{o.dest,
                                            api::kBasePath,
                                            api::kServiceInterface,
                                            "SearchItems",
                                            {Value::Array("{ss}", std::move(query))}},
                        kCallTimeoutMs);
  if (!r.ok() || r->empty()) return std::nullopt;
  return (*r)[0].array_size();
}

// Each caller's CreateItem: {"flood": "share", "caller": "c<i>"} and
// 600,000 attributes in all, a secret making up 16,000,000 bytes. The
// daemon stores a new item for every call (replace is not looked at), so the
// store grows by one item of 600,000 pairs per stored call.
libdbus::MethodCall ShareCall(const Options& o, unsigned caller) {
  constexpr std::size_t kMessageBytes = 16'000'000;
  constexpr std::size_t kHeaderAndRest = 512;  // header, properties, secret's other fields
  const std::size_t attributes = Scaled(o, 600'000);
  Value::List entries;
  entries.reserve(attributes);
  const std::string tag = "c" + std::to_string(caller);
  std::size_t bytes = EntryBytes(6, tag.size()) + EntryBytes(5, 5);
  entries.push_back(Entry("caller", tag));
  entries.push_back(Entry("flood", "share"));
  for (std::size_t i = 2; i < attributes; ++i) {
    std::string key = "a" + std::to_string(i);
    bytes += EntryBytes(key.size(), 1);
    entries.push_back(Entry(std::move(key), "v"));
  }
  const std::size_t target = Scaled(o, kMessageBytes);
  const std::size_t secret = target > bytes + kHeaderAndRest ? target - bytes - kHeaderAndRest : 0;
  return CreateWith(o.dest, std::move(entries), secret, false);
}

std::string ShareCallers(const Options& o, unsigned callers, std::uint64_t& load_calls) {
  auto clients = ConnectClients(o, callers);
  if (clients.size() != callers) return "no connections";
  std::vector<libdbus::MethodCall> calls;
  for (unsigned i = 0; i < callers; ++i) calls.push_back(ShareCall(o, i));
  struct Tally {
    std::atomic<unsigned> ok{0}, refused{0}, other{0};
  };
  std::vector<Tally> tally(callers);
  {
    std::vector<std::jthread> threads;
    for (unsigned i = 0; i < callers; ++i) {
      threads.emplace_back([&, i](std::stop_token stop) {
        while (!stop.stop_requested()) {
          auto r = clients[i]->Call(calls[i], kCallTimeoutMs);
          if (r.ok()) {
            ++tally[i].ok;
          } else if (r.error().name == bus::errors::kLimitsExceeded) {
            ++tally[i].refused;
          } else {
            ++tally[i].other;
            if (!clients[i]->Connected()) return;
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(8 * o.flood_scale));
    for (auto& t : threads) t.request_stop();
  }
  // Success <=> stored: each caller's items are as many as its calls
  // answered with success.
  unsigned ok = 0, refused = 0, other = 0, mismatched = 0;
  for (unsigned i = 0; i < callers; ++i) {
    ok += tally[i].ok;
    refused += tally[i].refused;
    other += tally[i].other;
    auto found = Count(o, {Entry("caller", "c" + std::to_string(i)), Entry("flood", "share")});
    if (!found || *found != tally[i].ok) ++mismatched;
  }
  load_calls = ok + refused + other;
  return std::to_string(callers) + " callers, " + std::to_string(load_calls) +
         " CreateItem of 16 MB: " + std::to_string(ok) + " stored, " + std::to_string(refused) +
         " LimitsExceeded, " + std::to_string(other) + " other; " + std::to_string(mismatched) +
         " callers whose items found disagree with their replies";
}

// One CreateItem; its reply's name ("stored" or the error's) and the time.
std::string TimedCreate(const Options& o, const libdbus::MethodCall& call, const char* what) {
  auto client = Connect(o);
  if (!client) return "no connection";
  const Clock::time_point t = Clock::now();
  auto r = client->Call(call, kCallTimeoutMs);
  const double ms = MsSince(t);
  // The probe keeps measuring a little after the call, for the work that
  // follows it (freeing the message).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return std::string(what) + ": " + (r.ok() ? std::string("stored") : r.error().name) + " in " +
         Fixed(ms, 0) + " ms";
}

std::string KeysFlood(const Options& o, const std::vector<std::string>& keys, const char* kind,
                      std::uint64_t& load_calls) {
  Value::List entries;
  entries.reserve(keys.size() + 1);
  entries.push_back(Entry("flood", kind));
  for (const std::string& k : keys) entries.push_back(Entry(k, "v"));
  load_calls = 1;
  const std::string what =
      "one CreateItem of " + std::to_string(keys.size()) + " " + kind + " keys";
  return TimedCreate(o, CreateWith(o.dest, std::move(entries), 32, false), what.c_str());
}

std::size_t KeyCount(const Options& o) { return Scaled(o, 120'000); }

}  // namespace

std::string ShareCallers8(const Options& o, std::uint64_t& load_calls) {
  return ShareCallers(o, 8, load_calls);
}
std::string ShareCallers16(const Options& o, std::uint64_t& load_calls) {
  return ShareCallers(o, 16, load_calls);
}

// 2,700,000 attributes of 24 bytes each on the wire and a secret of 43 MiB:
// about 110 MB, through the large-call path.
std::string ManyAttributes(const Options& o, std::uint64_t& load_calls) {
  const std::size_t attributes = Scaled(o, 2'700'000);
  Value::List entries;
  entries.reserve(attributes);
  entries.push_back(Entry("flood", "attrs"));
  for (std::size_t i = 1; i < attributes; ++i)
    entries.push_back(Entry("a" + std::to_string(i), "v"));
  load_calls = 1;
  const std::string what = "one CreateItem of " + std::to_string(attributes) + " attributes";
  return TimedCreate(
      o, CreateWith(o.dest, std::move(entries), Scaled(o, std::size_t{43} << 20), false),
      what.c_str());
}

std::string OrdinaryKeysFlood(const Options& o, std::uint64_t& load_calls) {
  return KeysFlood(o, OrdinaryKeys(KeyCount(o)), "ordinary", load_calls);
}

std::string CollidingKeysFlood(const Options& o, std::uint64_t& load_calls) {
  const std::vector<std::string> keys =
      CollidingKeys(KeyCount(o), o.key_cache, o.key_threads, kKeySearchSeconds);
  if (keys.empty()) return "no colliding keys";
  return KeysFlood(o, keys, "colliding", load_calls);
}

bool PrepareCollidingKeys(const Options& o) {
  return !CollidingKeys(KeyCount(o), o.key_cache, o.key_threads, kKeySearchSeconds).empty();
}

}  // namespace bench
