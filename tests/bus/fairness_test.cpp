// Several ordinary-looking callers must not make another caller wait much
// longer than the bus itself makes it wait: the shapes of the benchmark's
// floods F9-F11, smaller.
//
// A probe on a connection of its own makes one call at a time and, between
// them, pings a bare libdbus connection that reads everything at once (the
// bus's own GetId is no yardstick: the bus answers it at once while the
// messages it relays to a receiver wait in that receiver's queue). What the
// bare receiver's Ping takes, the bus costs any receiver at that moment.
// Bounds are generous (a few hundred ms above twice the yardstick): they
// fail a daemon that keeps light calls waiting for heavy ones, not a slow
// machine. Sanitizer builds send a tenth of the sizes and check that every
// call is answered, not how soon: the sanitizers slow the daemon's threads
// unevenly, and the bounds are for the plain build. The benchmark prints
// the figures against their tighter targets.
#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "tests/support/bus_fixture/fill.h"
#include "tests/support/bus_fixture/queries.h"
#include "tests/support/bus_fixture/running_daemon.h"
#include "tests/support/calls.h"
#include "tests/support/libdbus/handles.h"
#include "tests/support/names.h"
#include "tests/support/printers.h"
#include "tests/support/proc_stats/proc_stats.h"
#include "tests/support/values.h"

namespace testing_support {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kProbeTimeoutMs = 30000;  // a probe call unanswered this long failed

std::size_t Scaled(std::size_t n) { return kSanitizedBuild ? n / 10 : n; }

long MsSince(std::chrono::steady_clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t).count());
}

// The answer times of one kind of call, in ms, and how many got none.
struct Series {
  std::vector<long> ms;
  long failures = 0;
  long Max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
  long Median() const {
    if (ms.empty()) return 0;
    std::vector<long> sorted = ms;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    return sorted[sorted.size() / 2];
  }
};

// A connection that owns no name and reads whatever comes at once; libdbus
// answers Peer.Ping on its own while dispatching.
class BareReceiver {
 public:
  explicit BareReceiver(const std::string& address) {
    libdbus::ScopedError error;
    conn_.reset(dbus_connection_open_private(address.c_str(), error.get()));
    if (!conn_) return;
    dbus_connection_set_exit_on_disconnect(conn_.get(), FALSE);
    if (!dbus_bus_register(conn_.get(), error.get())) {
      conn_.reset();
      return;
    }
    name_ = dbus_bus_get_unique_name(conn_.get());
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested() && dbus_connection_read_write_dispatch(conn_.get(), 100)) {
      }
    });
  }
  ~BareReceiver() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  BareReceiver(const BareReceiver&) = delete;
  BareReceiver& operator=(const BareReceiver&) = delete;
  bool ok() const { return conn_ != nullptr; }
  MethodCall Ping() const { return MethodCall{name_, "/", kPeerInterface, "Ping", {}}; }

 private:
  libdbus::ConnectionPtr conn_;
  std::string name_;
  std::jthread thread_;
};

// Makes the daemon calls given, one at a time in turn on a connection of its
// own, each followed by a Ping of a bare receiver, every 10 ms; keeps the
// figures of the calls made while measuring.
class Probe {
 public:
  Probe(const std::string& address, std::vector<MethodCall> calls)
      : client_(ConnectClient(address)), bare_(address), daemon_(calls.size()) {
    if (!client_ || !bare_.ok()) {
      client_.reset();
      return;
    }
    thread_ = std::jthread([this, calls = std::move(calls)](std::stop_token stop) {
      const MethodCall bare_ping = bare_.Ping();
      for (std::size_t i = 0; !stop.stop_requested(); ++i) {
        const bool on = measuring_;
        Timed(calls[i % calls.size()], on ? &daemon_[i % calls.size()] : nullptr);
        Timed(bare_ping, on ? &bus_ : nullptr);
        if (!client_->Connected()) return;
        std::this_thread::sleep_for(milliseconds(10));
      }
    });
  }
  bool ok() const { return client_ != nullptr; }
  void Measure(bool on) { measuring_ = on; }
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  /// The i-th daemon call's figures, and the bare receiver's Ping's.
  Series daemon(std::size_t i) {
    std::lock_guard lock(mu_);
    return daemon_[i];
  }
  Series bus() {
    std::lock_guard lock(mu_);
    return bus_;
  }

 private:
  void Timed(const MethodCall& call, Series* into) {
    const auto start = std::chrono::steady_clock::now();
    CallResult r = client_->Call(call, kProbeTimeoutMs);
    const long ms = MsSince(start);
    if (into == nullptr) return;
    std::lock_guard lock(mu_);
    into->ms.push_back(ms);
    if (!r.ok()) ++into->failures;
  }

  std::unique_ptr<libdbus::Client> client_;
  BareReceiver bare_;
  std::mutex mu_;
  std::vector<Series> daemon_;
  Series bus_;
  std::atomic<bool> measuring_{false};
  std::jthread thread_;
};

std::string Figures(const char* what, const Series& s) {
  return std::string(what) + " median/max " + std::to_string(s.Median()) + "/" +
         std::to_string(s.Max()) + " ms (" + std::to_string(s.ms.size()) + " calls, " +
         std::to_string(s.failures) + " failed)";
}

MethodCall PingCall() { return Call(kServicePath, kPeerInterface, "Ping"); }
MethodCall ReadAliasCall() { return ServiceCall("ReadAlias", {Value::String("default")}); }

// 8 callers each store one item of about 16 MB (600,000 attributes: within
// a sender's 16 MiB share) three times, each waiting for its reply. Their
// calls together pass what the daemon holds at once, so it refuses some with
// LimitsExceeded rather than stop reading for everyone; a caller refused
// sends again. Meanwhile a fresh caller's Ping and ReadAlias are answered
// about as soon as the bus answers its own call; every caller gets its turn
// (all three stored, within a generous deadline); and each caller's items
// are as many as its calls answered with success (every call stores a new
// item, and a refused one none).
TEST(HostileLoadFairness, CallersWithinTheirSharesLeaveOthersAnswered) {
  constexpr unsigned kCallers = 8;
  constexpr unsigned kCallsEach = 3;
  auto d = StartOnNewBus();
  ASSERT_NE(d, nullptr);
  const std::string& address = d->bus->address();
  std::vector<std::unique_ptr<libdbus::Client>> callers;
  std::vector<MethodCall> calls;
  for (unsigned i = 0; i < kCallers; ++i) {
    callers.push_back(ConnectClient(address));
    ASSERT_NE(callers.back(), nullptr);
    calls.push_back(BigCreateItem({{"caller", "c" + std::to_string(i)}, {"flood", "share"}},
                                  Scaled(600'000), Scaled(1'500'000), false));
  }
  Probe probe(address, {PingCall(), ReadAliasCall()});
  ASSERT_TRUE(probe.ok());

  std::vector<unsigned> stored(kCallers, 0);
  std::vector<std::string> errors(kCallers);
  const auto deadline = std::chrono::steady_clock::now() + seconds(90);
  probe.Measure(true);
  {
    std::vector<std::jthread> threads;
    for (unsigned i = 0; i < kCallers; ++i) {
      threads.emplace_back([&, i] {
        while (stored[i] < kCallsEach && callers[i]->Connected() &&
               std::chrono::steady_clock::now() < deadline) {
          CallResult r = callers[i]->Call(calls[i], 120000);
          if (r.ok()) {
            ++stored[i];
          } else if (ErrorOf(r).name != bus::errors::kLimitsExceeded) {
            errors[i] = ToText(r);
            return;
          } else {
            // Refused while the others' calls fill what the daemon holds:
            // a moment's pause, then again.
            std::this_thread::sleep_for(milliseconds(20));
          }
        }
      });
    }
  }
  probe.Measure(false);
  probe.Stop();

  const Series ping = probe.daemon(0), alias = probe.daemon(1), bus = probe.bus();
  std::cout << "[ share    ] " << Figures("Ping", ping) << "; " << Figures("ReadAlias", alias)
            << "; " << Figures("a bare receiver's Ping", bus) << "\n";
  for (unsigned i = 0; i < kCallers; ++i) {
    SCOPED_TRACE("caller " + std::to_string(i));
    // Refused now and then, but never starved: each caller has its turn.
    EXPECT_EQ(stored[i], kCallsEach) << errors[i];
    auto found = SearchCollection(
        *d->client, Attributes({{"caller", "c" + std::to_string(i)}, {"flood", "share"}}));
    EXPECT_EQ(found.size(), stored[i]);
  }
  EXPECT_EQ(ping.failures + alias.failures, 0);
  ASSERT_FALSE(ping.ms.empty());
  if (kSanitizedBuild) return;
  // Today's loop stops reading for every caller while the callers' calls
  // fill its budget: the probe waited 0.9-1 s where the bare receiver's
  // Ping took under 10 ms (on 15 cores).
  const long bound = 2 * bus.Max() + 500;
  EXPECT_LE(ping.Max(), bound) << "twice the bare receiver's slowest Ping and 500 ms";
  EXPECT_LE(alias.Max(), bound) << "twice the bare receiver's slowest Ping and 500 ms";
}

// 40 callers loop on empty-query SearchItems over a store whose replies are
// too big for more than two of them to be held at once (250,000 items:
// about 14 MB each), dropping the replies unread. A search that matches one
// item holds almost nothing: its median answer is within 1 s of twice the
// bare receiver's. (A liveness check more than a bound: today's daemon
// answered it in a median of 20 ms here; at a million items the benchmark's
// F10 shows the wait behind the big searches.)
TEST(HostileLoadFairness, OneMatchSearchIsNotQueuedBehindBigSearches) {
  constexpr unsigned kCallers = 40;
  auto d = StartOnNewBus();
  ASSERT_NE(d, nullptr);
  const std::string& address = d->bus->address();
  ASSERT_EQ(FillStore(address, Scaled(250'000)), 0u);
  ASSERT_TRUE(WaitUntilIdle(d->process->pid(), milliseconds(300), seconds(60)));

  Probe probe(address, {ServiceCall("SearchItems", {Attributes({{"app", "load"}, {"id", "7"}})}),
                        PingCall()});
  ASSERT_TRUE(probe.ok());
  {
    std::vector<std::jthread> threads;
    for (unsigned i = 0; i < kCallers; ++i) {
      threads.emplace_back([&](std::stop_token stop) {
        auto client = ConnectClient(address);
        if (!client) return;
        const MethodCall all = ServiceCall("SearchItems", {Attributes({})});
        while (!stop.stop_requested() && client->Send(all) != 0) {
          std::uint32_t serial = 0;
          while (serial == 0 && !stop.stop_requested() && client->Connected()) {
            serial = client->WaitAny(100);
          }
          if (serial != 0) client->Forget(serial);
        }
      });
    }
    // The searches' queue builds up first; then the probe measures.
    std::this_thread::sleep_for(seconds(2));
    probe.Measure(true);
    std::this_thread::sleep_for(seconds(kSanitizedBuild ? 15 : 10));
    probe.Measure(false);
  }
  probe.Stop();

  const Series search = probe.daemon(0), ping = probe.daemon(1), bus = probe.bus();
  std::cout << "[ search   ] " << Figures("one-match SearchItems", search) << "; "
            << Figures("Ping", ping) << "; " << Figures("a bare receiver's Ping", bus) << "\n";
  EXPECT_EQ(search.failures + ping.failures, 0);
  ASSERT_GE(search.ms.size(), 3u) << "too few searches answered to take a median";
  if (kSanitizedBuild) return;
  EXPECT_LE(search.Median(), 2 * bus.Median() + 1000)
      << "twice the bare receiver's median Ping and 1 s";
}

// One CreateItem of about 110 MB with 2,700,000 attributes: storing it is
// long (2 s on 15 cores), and a ReadAlias meanwhile waits at most for the
// store's commit, not the whole job: its slowest answer is within 300 ms of
// twice the slowest Ping's or the bare receiver's, whichever is slower (the
// bus stalls both while it passes the call on).
TEST(HostileLoadFairness, ReadAliasIsAnsweredDuringAHugeCreateItem) {
  auto d = StartOnNewBus();
  ASSERT_NE(d, nullptr);
  const std::string& address = d->bus->address();
  const MethodCall huge =
      BigCreateItem({{"flood", "attrs"}}, Scaled(2'700'000), Scaled(std::size_t{43} << 20), false);
  auto caller = ConnectClient(address);
  ASSERT_NE(caller, nullptr);
  Probe probe(address, {PingCall(), ReadAliasCall()});
  ASSERT_TRUE(probe.ok());
  probe.Measure(true);
  CallResult r = caller->Call(huge, kSanitizedBuild ? 600'000 : 120'000);
  // The store goes on a little after the reply is written: freeing the call.
  std::this_thread::sleep_for(milliseconds(500));
  probe.Measure(false);
  probe.Stop();
  EXPECT_TRUE(r.ok()) << ToText(r);

  const Series ping = probe.daemon(0), alias = probe.daemon(1), bus = probe.bus();
  std::cout << "[ attrs    ] " << Figures("Ping", ping) << "; " << Figures("ReadAlias", alias)
            << "; " << Figures("a bare receiver's Ping", bus) << "\n";
  EXPECT_EQ(ping.failures + alias.failures, 0);
  ASSERT_FALSE(alias.ms.empty());
  if (kSanitizedBuild) return;
  // Today a state call waits for the whole job: 460 ms on 15 cores, where
  // the Pings took under 10 ms.
  EXPECT_LE(alias.Max(), 2 * std::max(ping.Max(), bus.Max()) + 300)
      << "twice the slowest Ping and 300 ms";
}

}  // namespace
}  // namespace testing_support
