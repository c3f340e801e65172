// Drives one member over several connections, each keeping a fixed number of
// calls outstanding, and collects what came back.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/members.h"
#include "tests/support/libdbus/client.h"

namespace bench {

struct LoadPlan {
  unsigned connections = 1;  // the first this many clients, one thread each
  unsigned inflight = 1;     // calls outstanding per connection
  double seconds = 2;        // how long new calls are sent, when calls == 0
  std::uint64_t calls = 0;   // total calls over all connections; 0: use seconds
};

struct LoadResult {
  std::uint64_t calls = 0;   // replies received, errors included
  std::uint64_t errors = 0;  // error replies, wrong replies and lost calls
  std::string first_error;
  double seconds = 0;                    // from the first send to the last reply
  std::vector<std::int64_t> latency_ns;  // send to reply, one per reply, sorted
};

/// Runs member on clients[0 .. plan.connections). Item ids for CreateItem are
/// taken from next_id.
LoadResult RunLoad(const std::vector<std::unique_ptr<libdbus::Client>>& clients,
                   const BenchMember& member, const LoadPlan& plan,
                   std::atomic<std::uint64_t>& next_id);

/// The q-quantile (0..1) of sorted values; 0 for none.
std::int64_t Quantile(const std::vector<std::int64_t>& sorted, double q);

}  // namespace bench
