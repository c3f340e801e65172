/*
 * Keeps a fixed number of calls in flight on each of several connections and merges what came back
 * into one sorted result. RunLoad gives each client a thread running Drive, which fills its
 * window, sends one new call per reply until its budget or the common deadline is spent, then
 * drains the rest. Each thread writes to its own ThreadResult and the id counter they share is
 * atomic, so no lock is needed; merging starts once the threads have joined.
 */
#include "bench/load.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_map>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// Long enough for the backlog of the slowest member to drain after the
// sending stops (a linear search of a million items, 256 calls deep).
constexpr int kReplyTimeoutMs = 120000;

struct ThreadResult {
  std::uint64_t calls = 0;
  std::uint64_t errors = 0;
  std::string first_error;
  Clock::time_point last_reply;
  std::vector<std::int64_t> latency_ns;
};

void NoteError(ThreadResult& r, std::string what) {
  ++r.errors;
  if (r.first_error.empty()) r.first_error = std::move(what);
}

// One connection: keeps `inflight` calls outstanding and sends a new one as
// each reply arrives, until the budget or the deadline is spent; then drains.
void Drive(libdbus::Client& client, const BenchMember& member, unsigned inflight,
           std::uint64_t budget, Clock::time_point deadline, std::atomic<std::uint64_t>& next_id,
           ThreadResult& out) {
  std::unordered_map<std::uint32_t, Clock::time_point> pending;
  pending.reserve(inflight * 2);
  std::uint64_t sent = 0;
  // A non-zero budget overrides the deadline, so a run by call count may last as long as it needs.
  auto may_send = [&] {
    if (budget != 0) return sent < budget;
    return Clock::now() < deadline;
  };
  auto send_one = [&] {
    libdbus::MethodCall call = member.make(next_id.fetch_add(1, std::memory_order_relaxed));
    // Read after the call is built, so the latency covers sending but not the making of the
    // payload.
    Clock::time_point t = Clock::now();
    std::uint32_t serial = client.Send(call);
    ++sent;
    if (serial == 0) {
      NoteError(out, "could not send the call");
      return false;
    }
    pending.emplace(serial, t);
    return true;
  };

  for (unsigned i = 0; i < inflight && may_send(); ++i) {
    if (!send_one()) return;
  }
  while (!pending.empty()) {
    std::uint32_t serial = client.WaitAny(kReplyTimeoutMs);
    Clock::time_point arrived = Clock::now();
    // Nothing arrived at all, so every outstanding call is lost at once: with 64 pending, 64
    // errors are added.
    if (serial == 0) {
      out.errors += pending.size();
      if (out.first_error.empty()) {
        out.first_error = client.Connected() ? "no reply in time" : "disconnected";
      }
      return;
    }
    auto it = pending.find(serial);
    if (it == pending.end()) {  // not one of ours
      client.Forget(serial);
      continue;
    }
    // arrived was read before the reply is fetched and checked, so the cost of checking this reply
    // stays out of its latency.
    out.latency_ns.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(arrived - it->second).count());
    pending.erase(it);
    ++out.calls;
    out.last_reply = arrived;
    auto reply = client.Wait(serial, kReplyTimeoutMs);
    if (!reply.ok()) {
      NoteError(out, reply.error().name + ": " + reply.error().message);
    } else if (std::string bad = member.check(*reply); !bad.empty()) {
      NoteError(out, std::move(bad));
    }
    if (may_send() && !send_one()) break;
  }
  // Zero after a normal drain; after a failed send it counts the calls given up.
  out.errors += pending.size();
}

}  // namespace

LoadResult RunLoad(const std::vector<std::unique_ptr<libdbus::Client>>& clients,
                   const BenchMember& member, const LoadPlan& plan,
                   std::atomic<std::uint64_t>& next_id) {
  const unsigned n = std::min<std::size_t>(plan.connections, clients.size());
  std::vector<ThreadResult> results(n);
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(plan.seconds));
  {
    // The closing brace of this block joins the threads, which is what makes reading results below
    // race-free.
    std::vector<std::jthread> threads;
    for (unsigned i = 0; i < n; ++i) {
      // Split a call budget evenly; the first connections take the remainder.
      std::uint64_t budget = 0;
      // 10 calls over 4 connections give 3, 3, 2 and 2.
      if (plan.calls != 0) budget = plan.calls / n + (i < plan.calls % n ? 1 : 0);
      // Drive reads a budget of 0 as "run until the deadline", so a connection without a share
      // must not start.
      if (plan.calls != 0 && budget == 0) continue;
      results[i].last_reply = start;
      threads.emplace_back([&, i, budget] {
        Drive(*clients[i], member, plan.inflight, budget, deadline, next_id, results[i]);
      });
    }
  }
  LoadResult total;
  Clock::time_point end = start;
  for (ThreadResult& r : results) {
    total.calls += r.calls;
    total.errors += r.errors;
    if (total.first_error.empty()) total.first_error = r.first_error;
    end = std::max(end, r.last_reply);
    total.latency_ns.insert(total.latency_ns.end(), r.latency_ns.begin(), r.latency_ns.end());
  }
  total.seconds = std::chrono::duration<double>(end - start).count();
  std::sort(total.latency_ns.begin(), total.latency_ns.end());
  return total;
}

// Takes the nearest rank without interpolating: 5 values at q = 0.5 give index 2, the middle one;
// 4 values also give index 2, the upper of the two middle ones.
std::int64_t Quantile(const std::vector<std::int64_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  auto i = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace bench
