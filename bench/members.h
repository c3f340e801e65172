// The calls the benchmark makes: one fixed payload shape per member, and
// what a correct reply to it looks like.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/libdbus/client.h"
#include "bus/value.h"

namespace bench {

/// The attributes every item the benchmark stores carries: {"app": kApp,
/// "id": a decimal counter}. The search query asks for id kSearchId, which
/// the prefill stores exactly once.
inline constexpr char kApp[] = "bench-app0";
inline constexpr char kSearchId[] = "1";

enum class Target { kDaemon, kReference };

struct BenchMember {
  std::string name;  // "Service.SearchItems", "Peer.Ping", ...
  Target target = Target::kDaemon;
  /// Adds items to the store: measured after every member that reads it, so
  /// that searches see the store at its prefilled size.
  bool grows_store = false;
  /// The call to send; id is a fresh item id (used by CreateItem only).
  std::function<bus::MethodCall(std::uint64_t id)> make;
  /// "" when reply is what this member answers, else what is wrong with it.
  std::function<std::string(const bus::Value::List& reply)> check;
};

/// Every member, in the order they are measured: the two baselines first.
std::vector<BenchMember> AllMembers(const std::string& dest, const std::string& reference_dest);

/// The CreateItem call that stores an item with attribute id.
bus::MethodCall CreateItemCall(const std::string& dest, std::uint64_t id);

}  // namespace bench
