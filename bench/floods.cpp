#include "bench/floods.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bus_queries.h"
#include "bench/cpu_meter.h"
#include "bench/fairness_floods.h"
#include "bench/load.h"
#include "bench/members.h"
#include "bench/output.h"
#include "bench/suite.h"
#include "bus/bus_error.h"
#include "bus/wire/buffer.h"
#include "bus/wire/header.h"
#include "bus/wire/limits.h"
#include "pkg/api/names.h"
#include "tests/support/proc_stats/proc_stats.h"
#include "tests/support/raw/raw_client.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing_support::FdCount;
using testing_support::RssKiB;

constexpr int kProbeTimeoutMs = 10000;
constexpr milliseconds kProbePause{5};
constexpr int kSearchTimeoutMs = 300000;
constexpr milliseconds kIdle{2000};  // "after 2 s idle"

// A figure from /proc as the report's columns hold it: 0 when unread.
std::uint64_t OrZero(long figure) { return figure < 0 ? 0 : static_cast<std::uint64_t>(figure); }

double Ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }
double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// One call at a time on a fresh connection to dest, until stopped: Ping and
// ReadAlias in turn (and a SearchItems that matches one item, for floods of
// searches), or Ping alone for a server that is not the daemon. A call that
// fails counts with the time it took.
class Probe {
 public:
  enum class Calls { kPingAndAlias, kPingAliasAndSearch, kPingOnly };
  Probe(const Options& o, const std::string& dest, Calls which) : client_(Connect(o)) {
    if (!client_) return;
    std::vector<libdbus::MethodCall> calls{PingCall(dest)};
    if (which != Calls::kPingOnly) calls.push_back(ReadAliasCall(dest));
    if (which == Calls::kPingAliasAndSearch) calls.push_back(SearchIdCall(dest, kSearchId));
    thread_ = std::jthread([this, calls = std::move(calls)](std::stop_token stop) {
      for (std::size_t i = 0; !stop.stop_requested(); ++i) {
        Series& s = series_[i % calls.size()];
        const Clock::time_point t = Clock::now();
        auto r = client_->Call(calls[i % calls.size()], kProbeTimeoutMs);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t);
        {
          std::lock_guard lock(mu_);
          s.ns.push_back(ns.count());
          if (!r.ok()) ++s.failures;
        }
        if (!client_->Connected()) return;
        std::this_thread::sleep_for(kProbePause);
      }
    });
  }
  bool ok() const { return client_ != nullptr; }
  void Stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

  struct Series {
    std::vector<std::int64_t> ns;
    std::uint64_t failures = 0;
  };
  Series ping() { return Sorted(0); }
  Series alias() { return Sorted(1); }
  Series search() { return Sorted(2); }

 private:
  Series Sorted(int i) {
    std::lock_guard lock(mu_);
    Series s = series_[i];
    std::sort(s.ns.begin(), s.ns.end());
    return s;
  }
  std::unique_ptr<libdbus::Client> client_;
  std::mutex mu_;
  Series series_[3];
  std::jthread thread_;
};

// The daemon's RSS and fd count, every 10 ms, keeping the peaks. A daemon
// whose RSS passes the cap is killed: a flood must not take the machine's
// memory with it.
class Sampler {
 public:
  Sampler(pid_t pid, std::uint64_t cap_kib)
      : thread_([this, pid, cap_kib](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const std::uint64_t rss = OrZero(RssKiB(pid));
            // Only this thread writes the peaks, so loading, comparing and storing in separate
            // steps loses no update. They are atomic because another thread reads them during
            // sampling.
            peak_rss_ = std::max<std::uint64_t>(peak_rss_, rss);
            // A cap of 0 means no cap. The flag keeps the signal to one, and tells RunFlood that
            // the daemon was ended here.
            if (cap_kib != 0 && rss > cap_kib && !killed_) {
              ::kill(pid, SIGKILL);
              killed_ = true;
            }
            peak_fds_ = std::max<std::uint64_t>(peak_fds_, OrZero(FdCount(pid)));
            std::this_thread::sleep_for(milliseconds(10));
          }
        }) {}
  std::uint64_t peak_rss() const { return peak_rss_; }
  std::uint64_t peak_fds() const { return peak_fds_; }
  bool killed() const { return killed_; }

 private:
  std::atomic<std::uint64_t> peak_rss_{0};
  std::atomic<std::uint64_t> peak_fds_{0};
  std::atomic<bool> killed_{false};
  // Has to stay last: the atomics must be set up before the initializer list starts the thread,
  // and must outlive it until it is joined.
  std::jthread thread_;
};

// Clients that each keep `depth` copies of one call in flight until
// stopped; replies are dropped unread (a search over a million items is
// tens of megabytes, and reading it would make this process the limit).
class LoopClients {
 public:
  LoopClients(std::vector<std::unique_ptr<libdbus::Client>> clients, libdbus::MethodCall call,
              unsigned depth)
      : clients_(std::move(clients)) {
    for (auto& c : clients_) {
      // Each thread has one client to itself. The raw pointer stays good because clients_ is not
      // changed and outlives threads_.
      threads_.emplace_back([this, client = c.get(), call, depth](std::stop_token stop) {
        unsigned pending = 0;
        while (!stop.stop_requested()) {
          while (pending < depth) {
            if (client->Send(call) == 0) return;
            ++pending;
          }
          // The 100 ms limit lets a thread without replies notice a stop request. With a depth of
          // 4, one reply taken brings pending to 3, and the next turn sends one call to fill it up
          // again.
          std::uint32_t serial = client->WaitAny(100);
          if (serial != 0) {
            client->Forget(serial);
            --pending;
            ++replies_;
          } else if (!client->Connected()) {
            return;
          }
        }
      });
    }
  }
  void Stop() {
    for (auto& t : threads_) t.request_stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::uint64_t replies() const { return replies_; }

 private:
  std::vector<std::unique_ptr<libdbus::Client>> clients_;
  std::atomic<std::uint64_t> replies_{0};
  std::vector<std::jthread> threads_;
};

// Waits until pid has used under 2% of a core for 500 ms; the seconds that
// took, or nothing on timeout.
std::optional<double> WaitUntilQuiet(pid_t pid, double timeout_s) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    // A new meter for each window, so the figure is the use in these 500 ms and not since the
    // start: 10,000,000 ns of 500,000,000 is the 2%.
    CpuMeter cpu(pid);
    std::this_thread::sleep_for(milliseconds(500));
    std::optional<std::uint64_t> used = cpu.Elapsed();
    if (!used) return std::nullopt;
    // Includes the quiet window itself, so the smallest result is about 0.5 s. The timeout is
    // compared only after a busy window and can be overrun by about one window.
    const double waited = std::chrono::duration<double>(Clock::now() - start).count();
    if (*used < 10'000'000) return waited;
    if (waited > timeout_s) return std::nullopt;
  }
}

struct FloodRow {
  std::string scenario;
  double seconds = 0;  // of flood
  Probe::Series ping, alias;
  // The reference server's Ping through the same flood: what the bus alone
  // costs a receiver at the same moment. Nothing when no reference ran.
  std::optional<Probe::Series> ref_ping;
  std::optional<Probe::Series> search;  // the one-match SearchItems, where probed
  // The probe's calls to the reference server while the same flood went
  // to it instead (the loaded yardstick, where a scenario asks for it):
  // what a server that does no work suffers under this load.
  std::optional<Probe::Series> loaded_ref_ping, loaded_ref_alias;
  std::uint64_t rss_filled = 0, rss_peak = 0, rss_end = 0, rss_idle = 0;
  std::optional<double> drain_s;
  std::uint64_t fd_before = 0, fd_peak = 0, fd_idle = 0;
  bool owns_name = false;
  std::optional<double> fresh_call_ms;
  std::uint64_t load_calls = 0;
  std::string note;
  std::string target;  // printed beside the figures, never judged
};

std::string Q(const Probe::Series& s, double p) { return Fixed(Ms(Quantile(s.ns, p)), 2); }
// Takes the last element, so it needs the ascending order that Probe::Sorted gives; an empty
// series counts as zero.
std::string Max(const Probe::Series& s) { return Fixed(Ms(s.ns.empty() ? 0 : s.ns.back()), 2); }

// "p50/p99/max ms (n, f failed)", as the flood's line gives each series.
std::string Figures(const Probe::Series& s) {
  return Q(s, 0.5) + "/" + Q(s, 0.99) + "/" + Max(s) + " ms (" + std::to_string(s.ns.size()) +
         ", " + std::to_string(s.failures) + " failed)";
}

// Prints the row to stderr in every case and appends it to a CSV file if one is named. The CSV
// values match the header by position alone, 31 of each, so a new column must go in the same place
// in both.
void Report(const Options& o, const FloodRow& r) {
  const std::string fresh =
      r.fresh_call_ms ? "; fresh call " + Fixed(*r.fresh_call_ms, 2) + " ms" : "";
  std::fprintf(
      stderr,
      "  %s: %.1f s; probe Ping p50/p99/max %s, ReadAlias %s; bus floor: reference Ping "
      "p50/p99/max %s; RSS %llu -> peak %llu -> %llu -> idle %llu KiB; fds %llu -> "
      "peak %llu -> idle %llu; name %s%s; %s%s%s\n",
      r.scenario.c_str(), r.seconds, Figures(r.ping).c_str(), Figures(r.alias).c_str(),
      r.ref_ping ? Figures(*r.ref_ping).c_str() : "- (not measured)",
      static_cast<unsigned long long>(r.rss_filled), static_cast<unsigned long long>(r.rss_peak),
      static_cast<unsigned long long>(r.rss_end), static_cast<unsigned long long>(r.rss_idle),
      static_cast<unsigned long long>(r.fd_before), static_cast<unsigned long long>(r.fd_peak),
      static_cast<unsigned long long>(r.fd_idle), r.owns_name ? "kept" : "LOST", fresh.c_str(),
      r.note.c_str(), r.target.empty() ? "" : "; target: ", r.target.c_str());
  if (o.flood_csv.empty()) return;
  // Unmeasured reference figures are empty fields, as drain_s and
  // fresh_call_ms are.
  std::vector<std::string> ref(5);
  if (r.ref_ping) {
    const Probe::Series& s = *r.ref_ping;
    ref = {std::to_string(s.ns.size()), std::to_string(s.failures), Q(s, 0.5), Q(s, 0.99), Max(s)};
  }
  AppendCsv(o.flood_csv,
            "size,scenario,seconds,ping_n,ping_failures,ping_p50_ms,ping_p99_ms,ping_max_ms,"
            "alias_n,alias_failures,alias_p50_ms,alias_p99_ms,alias_max_ms,rss_filled_kib,"
            "rss_peak_kib,rss_end_kib,rss_idle_kib,drain_s,fd_before,fd_peak,fd_idle,owns_name,"
            "fresh_call_ms,load_calls,note,target,ref_ping_n,ref_ping_failures,ref_ping_p50_ms,"
            "ref_ping_p99_ms,ref_ping_max_ms",
            CsvRow({CsvText(o.label),
                    r.scenario,
                    Fixed(r.seconds, 2),
                    std::to_string(r.ping.ns.size()),
                    std::to_string(r.ping.failures),
                    Q(r.ping, 0.5),
                    Q(r.ping, 0.99),
                    Max(r.ping),
                    std::to_string(r.alias.ns.size()),
                    std::to_string(r.alias.failures),
                    Q(r.alias, 0.5),
                    Q(r.alias, 0.99),
                    Max(r.alias),
                    std::to_string(r.rss_filled),
                    std::to_string(r.rss_peak),
                    std::to_string(r.rss_end),
                    std::to_string(r.rss_idle),
                    Opt(r.drain_s, 2),
                    std::to_string(r.fd_before),
                    std::to_string(r.fd_peak),
                    std::to_string(r.fd_idle),
                    r.owns_name ? "yes" : "no",
                    Opt(r.fresh_call_ms, 2),
                    std::to_string(r.load_calls),
                    CsvText(r.note),
                    CsvText(r.target),
                    ref[0],
                    ref[1],
                    ref[2],
                    ref[3],
                    ref[4]}));
}

// The flood itself; returns a note for the row, and the load's call count.
using FloodBody = std::function<std::string(const Options&, std::uint64_t& load_calls)>;

// Keeps a scaled count at 1 or more: at a scale of 0.01, 5000 becomes 50, while 10 becomes 0.1,
// rounds to 0 and is raised to 1.
std::uint64_t Scaled(const Options& o, std::uint64_t n) {
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(n * o.flood_scale)));
}

void Sleep(const Options& o, double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds * o.flood_scale));
}

// Three search loops run beside one connection that sends calls made with 16 descriptors each,
// 5000 x 16 = 80,000 at full scale. The searches get half a second alone first and run on for 2 s
// after the last send, both scaled. An early return still ends them, through the destructor.
std::string FdFlood(const Options& o, std::uint64_t& load_calls) {
  LoopClients searches(ConnectClients(o, 3), EmptySearchCall(o.dest), 1);
  auto flooder = Connect(o);
  if (!flooder) return "no flood connection";
  std::vector<bus::UnixFd> fds;
  for (int i = 0; i < 16; ++i) fds.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const libdbus::MethodCall call = OpenSessionWithFds(o.dest, fds);
  Sleep(o, 0.5);
  const std::uint64_t total = Scaled(o, 5000);
  std::uint64_t sent = 0;
  const Clock::time_point t = Clock::now();
  for (; sent < total; ++sent) {
    // A failed send ends the loop without being counted, so the note and load_calls give only what
    // was sent.
    if (flooder->Send(call) == 0) break;
    // This process holds the fds of every message it has not yet written.
    if (sent % 32 == 31) flooder->Flush();
  }
  flooder->Flush();
  const double send_ms = MsSince(t);
  Sleep(o, 2);
  searches.Stop();
  load_calls = sent + searches.replies();
  return std::to_string(sent) + " fd calls sent in " + Fixed(send_ms, 0) + " ms; " +
         std::to_string(searches.replies()) + " search replies";
}

std::string SearchBurst(const Options& o, std::uint64_t& load_calls) {
  constexpr unsigned kParallel = 4;
  const unsigned rounds = static_cast<unsigned>(Scaled(o, 10));
  auto clients = ConnectClients(o, kParallel);
  if (clients.empty()) return "no connections";
  // All four threads meet here before each round, so their searches go out together and no round
  // begins before the slowest search of the last one has ended.
  std::barrier sync(kParallel);
  std::atomic<std::uint64_t> answered{0};
  std::atomic<std::uint64_t> lost{0};
  std::vector<double> round_ms(rounds);
  {
    std::vector<std::jthread> threads;
    for (unsigned i = 0; i < kParallel; ++i) {
      threads.emplace_back([&, i] {
        libdbus::Client& c = *clients[i];
        for (unsigned r = 0; r < rounds; ++r) {
          sync.arrive_and_wait();
          const Clock::time_point t = Clock::now();
          std::uint32_t serial = c.Send(EmptySearchCall(o.dest));
          if (serial != 0 && c.WaitAny(kSearchTimeoutMs) == serial) {
            c.Forget(serial);
            ++answered;
          } else {
            // Goes on to the next round instead of leaving: the barrier expects four arrivals each
            // time, and without this thread the other three would wait for good.
            ++lost;
          }
          // Only thread 0 writes the vector, so it needs no lock. The time is that thread's own,
          // from the barrier to its reply, not the slowest of the four.
          if (i == 0) round_ms[r] = MsSince(t);
        }
      });
    }
  }
  load_calls = answered;
  // The block above has joined the threads, so the times are final. With 10 rounds the median
  // taken is index 5, the sixth shortest.
  std::sort(round_ms.begin(), round_ms.end());
  return std::to_string(answered) + " searches answered, " + std::to_string(lost) +
         " lost; median round " + Fixed(round_ms[round_ms.size() / 2], 0) + " ms";
}

std::string SearchLoop(const Options& o, std::uint64_t& load_calls) {
  LoopClients searches(ConnectClients(o, 1), EmptySearchCall(o.dest), 4);
  Sleep(o, 5);
  searches.Stop();
  load_calls = searches.replies();
  return std::to_string(searches.replies()) + " search replies";
}

// 40 callers loop on empty-query SearchItems, one in flight each, their
// replies (about 56 MB over a million items) dropped unread, for 20 s: long
// enough that the start, when the callers queue up, is a small part.
std::string SearchCallers(const Options& o, std::uint64_t& load_calls) {
  constexpr unsigned kCallers = 40;
  LoopClients searches(ConnectClients(o, kCallers), EmptySearchCall(o.dest), 1);
  Sleep(o, 20);
  searches.Stop();
  load_calls = searches.replies();
  return std::to_string(kCallers) + " callers: " + std::to_string(searches.replies()) +
         " search replies";
}

std::string BigCreate(const Options& o, std::uint64_t& load_calls) {
  constexpr unsigned kCalls = 4;
  const std::size_t attributes = Scaled(o, 100000);
  auto client = Connect(o);
  if (!client) return "no connection";
  std::vector<libdbus::MethodCall> calls;
  for (unsigned i = 0; i < kCalls; ++i) {
    calls.push_back(ManyAttributeCreateItemCall(o.dest, 4000000000ULL + i, attributes));
  }
  const Clock::time_point t = Clock::now();
  std::vector<std::uint32_t> serials;
  for (const libdbus::MethodCall& c : calls) serials.push_back(client->Send(c));
  client->Flush();
  unsigned stored = 0;
  // Waiting in the order of sending does not change the total, which runs until the last reply in
  // any case. Calls that were not sent or got an error are left out, so load_calls here is the
  // items stored, not the calls made.
  for (std::uint32_t s : serials) {
    if (s != 0 && client->Wait(s, kSearchTimeoutMs).ok()) ++stored;
  }
  const double ms = MsSince(t);
  // The probe keeps measuring a little after the calls, for the work that
  // follows them (freeing the messages).
  std::this_thread::sleep_for(milliseconds(500));
  load_calls = stored;
  return std::to_string(stored) + " of 4 items of " + std::to_string(attributes) +
         " attributes stored in " + Fixed(ms, 0) + " ms";
}

std::string Abandon(const Options& o, std::uint64_t& load_calls) {
  constexpr unsigned kCallsEach = 20;
  const unsigned connections = static_cast<unsigned>(Scaled(o, 1000));
  std::vector<BenchMember> members = AllMembers(o.dest);
  auto pick = [&](const char* name) {
    auto m = std::find_if(members.begin(), members.end(),
                          [&](const BenchMember& b) { return b.name == name; });
    return m->make(0);
  };
  const libdbus::MethodCall cheap[] = {pick("Peer.Ping"), pick("Service.ReadAlias"),
                                       pick("Service.SearchItems"), pick("Collection.GetAll"),
                                       pick("Introspect")};
  const libdbus::MethodCall big = EmptySearchCall(o.dest);
  auto clients = ConnectClients(o, connections);
  if (clients.empty()) return "no connections";
  const Clock::time_point t = Clock::now();
  for (auto& c : clients) {
    for (unsigned i = 0; i < kCallsEach; ++i) {
      // Turns 5, 12 and 19 take the place of cheap calls 0, 2 and 4, which gives 17 cheap calls
      // and 3 empty-query searches per connection, or 3,000 such searches from 1,000 connections.
      const bool is_big = i == 5 || i == 12 || i == 19;
      c->Send(is_big ? big : cheap[i % 5]);
    }
    c->Flush();
    c.reset();  // closes with every reply unread
  }
  const double sent_ms = MsSince(t);
  load_calls = static_cast<std::uint64_t>(connections) * kCallsEach;
  return std::to_string(connections) + " connections sent " + std::to_string(kCallsEach) +
         " calls each and closed, in " + Fixed(sent_ms, 0) + " ms";
}

// The oversize Ping: Peer.Ping with two byte arrays, 8 bytes short of the
// protocol's limit as sent; the bus adds its SENDER field on the way, so the
// message the daemon reads is longer than a message may be. Sent on our own
// wire code, which sends it as built (libdbus pads its header its own way).
std::string OversizePing(const Options& o, std::uint64_t& load_calls) {
  auto raw = testing_support::RawClient::Connect(o.address);
  if (!raw) return "no connection: " + raw.error().message;
  // Built only to learn its size and never sent. It has to hold the same fields and signature as
  // the call below, because the second array is cut to fit the room it leaves.
  bus::wire::Buffer header;
  bus::wire::OutgoingHeader h;
  h.serial = 1;
  h.destination = o.dest;
  h.path = "/";
  h.interface = "org.freedesktop.DBus.Peer";
  h.member = "Ping";
  h.signature = "ayay";
  bus::wire::BeginMessage(header, h);
  const std::size_t first = bus::wire::kMaxArrayBytes;
  // Two arrays are needed because D-Bus limits one array to 2^26 bytes, half the limit for a
  // message. Each 4 is an array's length field. With a header of 128 bytes, the second array gets
  // 2^27 - 8 - 128 - 4 - 2^26 - 4 = 2^26 - 144 bytes, so it stays under the array limit too.
  const std::size_t second = bus::wire::kMaxMessageBytes - 8 - header.size() - 4 - first - 4;
  const Clock::time_point t = Clock::now();
  auto reply = (*raw)->Call(o.dest, "/", "org.freedesktop.DBus.Peer", "Ping",
                            {bus::Value::ByteArray(bus::Value::Bytes(first, 1)),
                             bus::Value::ByteArray(bus::Value::Bytes(second, 2))},
                            kSearchTimeoutMs);
  const double ms = MsSince(t);
  load_calls = 1;
  if (!reply) return "no reply: " + reply.error().message;
  return std::string("a Ping of 2^27 - 8 bytes: ") +
         (reply->is_error ? reply->error_name : std::string("answered with success")) + " in " +
         Fixed(ms, 0) + " ms";
}

// A CreateItem of about 110 MB (under the 128 MiB the protocol allows):
// 2,000,000 attributes of 24 bytes each on the wire, {"flood": "huge"} among
// them, and a secret of 60 MiB.
libdbus::MethodCall HugeCreateItemCall(const Options& o) {
  const std::size_t attributes = Scaled(o, 2'000'000);
  bus::Value::List entries;
  entries.reserve(attributes);
  entries.push_back(bus::Value::DictEntry(bus::Value::String("flood"), bus::Value::String("huge")));
  for (std::size_t i = 1; i < attributes; ++i) {
    // For the key a1000000 the entry takes 4 + 8 + 1 bytes, padded to 16, then 4 + 1 + 1 for the
    // value: 22, padded to 24. Two million of these make 48 MB, under the 2^26 bytes one array may
    // hold.
    entries.push_back(bus::Value::DictEntry(bus::Value::String("a" + std::to_string(i)),
                                            bus::Value::String("v")));
  }
  bus::Value properties = bus::Value::Array(
      "{sv}", {bus::Value::DictEntry(bus::Value::String("org.freedesktop.Secret.Item.Attributes"),
                                     bus::Value::Variant(bus::Value::Array("{ss}", entries)))});
  // 60 MiB is 62,914,560 bytes, which with the 48 MB of attributes gives the 110 MB. As a separate
  // array it also stays under the array limit.
  bus::Value secret = bus::Value::Struct(
      {bus::Value::ObjectPath("/"), bus::Value::ByteArray({}),
       bus::Value::ByteArray(bus::Value::Bytes(Scaled(o, std::uint64_t{60} << 20), 0x5a)),
       bus::Value::String("application/octet-stream")});
  return libdbus::MethodCall{o.dest,
                             api::kCollectionPath,
                             api::kPropertiesInterface,
                             "CreateItem",
                             {properties, secret, bus::Value::Bool(false)}};
}

// One huge CreateItem from each of `callers` connections at once.
std::string HugeCalls(const Options& o, unsigned callers, std::uint64_t& load_calls) {
  // Built once, before any clock starts, and shared by the threads, so the callers do not each
  // need their own arguments.
  const libdbus::MethodCall call = HugeCreateItemCall(o);
  auto clients = ConnectClients(o, callers);
  if (clients.size() != callers) return "no connections";
  std::atomic<unsigned> stored{0}, refused{0}, other{0};
  std::vector<double> ms(callers);
  std::vector<std::string> errors(callers);
  {
    std::barrier start(callers);
    std::vector<std::jthread> threads;
    for (unsigned i = 0; i < callers; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        const Clock::time_point t = Clock::now();
        const std::uint32_t serial = clients[i]->Send(call);
        clients[i]->Flush();
        auto r = serial == 0 ? bus::Result<bus::Value::List>(bus::BusError::Failed("not sent"))
                             : clients[i]->Wait(serial, kSearchTimeoutMs);
        // Each thread writes only its own slot of ms and errors, so neither needs a lock. The time
        // covers sending as well as waiting for the reply.
        ms[i] = MsSince(t);
        if (r.ok()) {
          ++stored;
        } else if (r.error().name == bus::errors::kLimitsExceeded) {
          ++refused;
        } else {
          ++other;
          errors[i] = r.error().name + ": " + r.error().message;
        }
      });
    }
  }
  // The probe keeps measuring a little after the calls, for the work that
  // follows them (freeing the messages).
  std::this_thread::sleep_for(milliseconds(500));
  load_calls = callers;
  std::sort(ms.begin(), ms.end());
  // An empty string sorts before any other, so the greatest entry of errors is a filled one
  // whenever a call was counted under other. After the sort, ms.back() is the slowest caller.
  return std::to_string(callers) + " calls of about 110 MB: " + std::to_string(stored) +
         " stored, " + std::to_string(refused) + " LimitsExceeded, " + std::to_string(other) +
         " other (unanswered: the fault)" +
         (other != 0 ? " such as " + *std::max_element(errors.begin(), errors.end()) : "") +
         "; last reply after " + Fixed(ms.back(), 0) + " ms";
}

std::string HugeCall1(const Options& o, std::uint64_t& load_calls) {
  return HugeCalls(o, 1, load_calls);
}
std::string HugeCall4(const Options& o, std::uint64_t& load_calls) {
  return HugeCalls(o, 4, load_calls);
}

// Clients that each have one call outstanding: each reads its reply as it
// comes (dropped unparsed) on one of a few threads, so the bus need not hold
// them. Returns the replies, error replies among them.
struct Answered {
  std::uint64_t replies = 0, errors = 0;
};
Answered ReadOneReplyEach(std::vector<std::unique_ptr<libdbus::Client>>& clients,
                          const std::vector<std::uint32_t>& serials, unsigned threads) {
  std::atomic<std::uint64_t> replies{0}, errors{0};
  const Clock::time_point deadline = Clock::now() + milliseconds(kSearchTimeoutMs);
  std::vector<std::jthread> readers;
  for (unsigned t = 0; t < threads; ++t) {
    readers.emplace_back([&, t] {
      std::vector<std::size_t> mine;
      std::vector<pollfd> fds;
      // Deals the clients out in turn: with 1,000 clients and 16 threads, thread 0 takes 0, 16 and
      // so on to 992, 63 in all, and thread 15 takes 62. No client is shared between threads.
      for (std::size_t i = t; i < clients.size(); i += threads) {
        if (serials[i] == 0) continue;
        mine.push_back(i);
        fds.push_back({clients[i]->SocketFd(), POLLIN, 0});
      }
      std::size_t left = mine.size();
      while (left > 0 && Clock::now() < deadline) {
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (std::size_t k = 0; k < mine.size(); ++k) {
          libdbus::Client& c = *clients[mine[k]];
          // 2 ms: the client counts what is left of a timeout in whole ms.
          if (fds[k].fd < 0 || fds[k].revents == 0 || c.WaitAny(2) != serials[mine[k]]) continue;
          ++(c.IsError(serials[mine[k]]) ? errors : replies);
          c.Forget(serials[mine[k]]);
          // poll ignores a negative descriptor, so an answered client keeps its place and the
          // indexes of fds and mine go on matching.
          fds[k].fd = -1;
          --left;
        }
      }
    });
  }
  // Joins the readers, so the counters are final. The returned replies include the errors: 990
  // plain and 10 error replies give {1000, 10}.
  readers.clear();
  return {replies + errors, errors};
}

// 1,000 callers each send one empty-query search at the same moment.
std::string CallerBurst(const Options& o, std::uint64_t& load_calls) {
  const unsigned callers = static_cast<unsigned>(Scaled(o, 1000));
  auto clients = ConnectClients(o, callers);
  if (clients.size() != callers) return "no connections";
  std::vector<std::uint32_t> serials;
  const Clock::time_point t = Clock::now();
  // Keeps one serial per client in the same order, 0 for a failed send, because ReadOneReplyEach
  // pairs the two by index.
  for (auto& c : clients) serials.push_back(c->Send(EmptySearchCall(o.dest)));
  for (auto& c : clients) c->Flush();
  const Answered a = ReadOneReplyEach(clients, serials, 16);
  load_calls = a.replies;
  return std::to_string(callers) + " searches at once: " + std::to_string(a.replies - a.errors) +
         " answered, " + std::to_string(a.errors) + " errors, " +
         std::to_string(callers - a.replies) + " unanswered, in " + Fixed(MsSince(t), 0) + " ms";
}

// 3 rounds of 1,000 connections that each pipeline 20 calls, four of them
// CreateItem, and close with every reply unread; then how many of the
// CreateItem calls were stored. A call takes effect whether or not its
// caller stays for the reply.
std::string Departed(const Options& o, std::uint64_t& load_calls) {
  constexpr unsigned kRounds = 3;
  constexpr unsigned kCallsEach = 20;
  const unsigned connections = static_cast<unsigned>(Scaled(o, 1000));
  // Serves both as the attributes of each item created here and as the query at the end, which is
  // how the stored items are found again.
  const bus::Value tag = bus::Value::Array(
      "{ss}", {bus::Value::DictEntry(bus::Value::String("flood"), bus::Value::String("departed"))});
  libdbus::MethodCall create = CreateItemCall(o.dest, 0);
  create.args[0] = bus::Value::Array(
      "{sv}", {bus::Value::DictEntry(bus::Value::String("org.freedesktop.Secret.Item.Attributes"),
                                     bus::Value::Variant(tag))});
  const libdbus::MethodCall others[] = {PingCall(o.dest), ReadAliasCall(o.dest),
                                        SearchIdCall(o.dest, kSearchId), EmptySearchCall(o.dest)};
  std::uint64_t creates = 0;
  const Clock::time_point t = Clock::now();
  for (unsigned round = 0; round < kRounds; ++round) {
    auto clients = ConnectClients(o, connections);
    for (auto& c : clients) {
      for (unsigned i = 0; i < kCallsEach; ++i) {
        // Turns 1, 6, 11 and 16 write; the other 16 take each of the four other calls four times.
        // At full scale that makes 3 x 1,000 x 4 = 12,000 CreateItem calls.
        const bool write = i % 5 == 1;
        if (c->Send(write ? create : others[i % 4]) != 0 && write) ++creates;
      }
      c->Flush();
      c.reset();  // closes with every reply unread
    }
  }
  const double sent_ms = MsSince(t);
  // The daemon may still be working through calls whose senders have gone, and a count taken now
  // could miss items. The result is not used: after about 600 s the count goes ahead anyway.
  WaitUntilQuiet(o.daemon_pid, 600);
  auto counter = Connect(o);
  std::uint64_t stored = 0;
  if (counter) {
    auto r = counter->Call(
        libdbus::MethodCall{o.dest, api::kBasePath, api::kServiceInterface, "SearchItems", {tag}},
        kSearchTimeoutMs);
    // SearchItems answers with two lists, unlocked items first and locked ones second; the first
    // is counted. Without a connection or a good reply, stored stays 0.
    if (r.ok() && !r->empty()) stored = (*r)[0].array_size();
  }
  load_calls = static_cast<std::uint64_t>(kRounds) * connections * kCallsEach;
  return std::to_string(stored) + " of " + std::to_string(creates) + " CreateItem stored (" +
         Fixed(creates == 0 ? 0 : 100.0 * static_cast<double>(stored) / creates, 1) +
         "%); sent in " + Fixed(sent_ms, 0) + " ms";
}

double MaxMs(const Probe::Series& s) { return Ms(s.ns.empty() ? 0 : s.ns.back()); }
double QMs(const Probe::Series& s, double q) { return Ms(Quantile(s.ns, q)); }
std::string Times(double a, double b) { return b > 0 ? Fixed(a / b, 2) + "x" : "-"; }

// The figures that a fairness target speaks of, set side by side: printed
// with the row, never judged.
std::string AgainstLoaded(const FloodRow& r) {
  if (!r.loaded_ref_ping) return "";
  const Probe::Series& ping = *r.loaded_ref_ping;
  const Probe::Series& alias = *r.loaded_ref_alias;
  return "; the same flood sent to the reference instead: its Ping p50/p99/max " + Figures(ping) +
         ", ReadAlias " + Figures(alias) + "; the daemon's Ping p99 " +
         Times(QMs(r.ping, 0.99), QMs(ping, 0.99)) + " and max " +
         Times(MaxMs(r.ping), MaxMs(ping)) + " the loaded reference's, ReadAlias max " +
         Times(MaxMs(r.alias), MaxMs(alias));
}
std::string AgainstReference(const FloodRow& r) {
  if (!r.ref_ping) return "no reference Ping to compare with";
  const Probe::Series& ref = *r.ref_ping;
  return "Ping p99 " + Times(QMs(r.ping, 0.99), QMs(ref, 0.99)) + " the reference's, max " +
         Times(MaxMs(r.ping), MaxMs(ref)) + AgainstLoaded(r);
}
std::string AgainstProbePing(const FloodRow& r) {
  if (!r.search) return "no one-match search measured";
  // Few searches are made when each waits seconds: the count of slow ones
  // says more than a median of a dozen.
  const auto over_1s = std::count_if(r.search->ns.begin(), r.search->ns.end(),
                                     [](std::int64_t ns) { return ns > 1'000'000'000; });
  return "one-match SearchItems p50/p99/max " + Q(*r.search, 0.5) + "/" + Q(*r.search, 0.99) + "/" +
         Max(*r.search) + " ms (" + std::to_string(r.search->ns.size()) + ", " +
         std::to_string(r.search->failures) + " failed), " + std::to_string(over_1s) +
         " over 1 s; its p50 " + Times(QMs(*r.search, 0.5), QMs(r.ping, 0.5)) +
         " the probe's Ping p50";
}
std::string AgainstPingMax(const FloodRow& r) {
  return "ReadAlias max " + Max(r.alias) +
         " ms against 1.5 x Ping max + 100 ms = " + Fixed(1.5 * MaxMs(r.ping) + 100, 2) + " ms" +
         AgainstLoaded(r);
}

}  // namespace

int RunFlood(const Options& o) {
  struct Scenario {
    const char* name;
    FloodBody body;
    bool fresh_search;   // time a fresh client's search after the flood
    const char* target;  // printed beside the figures; "" for F1-F4's own
    Probe::Calls probe = Probe::Calls::kPingAndAlias;
    // The target's figures side by side, added to the note; may be null.
    std::string (*against)(const FloodRow&) = nullptr;
    // Work done before the probe starts, which the flood must not time.
    bool (*prepare)(const Options&) = nullptr;
    // Send the same flood to the reference server afterwards, probed the
    // same way: the loaded yardstick. The bus queues a receiver's calls
    // behind the large messages sent to it, which a reference that is
    // never called does not see.
    bool loaded_yardstick = false;
  };
  // The probe's Ping carries the bus's own stall after a 110 MB message as
  // well as the daemon's; the reference Ping beside it shows the bus's.
  static constexpr char kShareTarget[] =
      "the probe's Ping p99 and max <= 1.5x the reference Ping's; every CreateItem stored "
      "iff answered with success";
  static constexpr char kHugeTarget[] =
      "the daemon's share of the probe's Ping: p99 <= 50 ms, max <= 250 ms (reference Ping: "
      "what the bus alone costs any receiver at the same moment)";
  const Scenario scenarios[] = {
      {"F1", FdFlood, false, ""},
      {"F2", SearchBurst, false, ""},
      {"F3-search", SearchLoop, false, ""},
      {"F3-create", BigCreate, false, ""},
      {"F4", Abandon, true, "a new caller after 1,000 vanish answered in <= 1000 ms (fresh ms)"},
      {"F5-oversize", OversizePing, false, "LimitsExceeded to the sender, the name kept"},
      {"F6-huge1", HugeCall1, false, kHugeTarget},
      {"F6-huge4", HugeCall4, false, kHugeTarget},
      {"F7-burst", CallerBurst, false, "RSS peak <= RSS before + 128 MiB"},
      {"F8-departed", Departed, false, "every CreateItem stored"},
      {"F9-share8", ShareCallers8, false, kShareTarget, Probe::Calls::kPingAndAlias,
       AgainstReference, nullptr, true},
      {"F9-share16", ShareCallers16, false, kShareTarget, Probe::Calls::kPingAndAlias,
       AgainstReference, nullptr, true},
      {"F10-search40", SearchCallers, false,
       "the one-match SearchItems' p50 <= 4x the probe's Ping p50 and <= 1000 ms",
       Probe::Calls::kPingAliasAndSearch, AgainstProbePing},
      {"F11-attrs", ManyAttributes, false, "ReadAlias max <= 1.5x Ping max + 100 ms",
       Probe::Calls::kPingAndAlias, AgainstPingMax, nullptr, true},
      {"F12-ordinary", OrdinaryKeysFlood, false, "the yardstick of F12-colliding"},
      {"F12-colliding", CollidingKeysFlood, false,
       "store time and ReadAlias max <= 2x F12-ordinary's (the floods' comparison line)",
       Probe::Calls::kPingAndAlias, nullptr, PrepareCollidingKeys}};
  const Scenario* s = nullptr;
  for (const Scenario& c : scenarios) {
    if (o.flood == c.name) s = &c;
  }
  if (s == nullptr) {
    std::string names;
    for (const Scenario& c : scenarios) names += std::string(names.empty() ? "" : ", ") + c.name;
    std::fprintf(stderr, "memsecretd-bench: no flood %s (%s)\n", o.flood.c_str(), names.c_str());
    return 1;
  }
  if (o.daemon_pid == 0) {
    std::fprintf(stderr, "memsecretd-bench: a flood needs --daemon-pid\n");
    return 1;
  }
  auto control = Connect(o);
  if (!control || !WaitForOwner(*control, o.dest, o.daemon_pid)) return 1;
  // scripts/bench starts the reference before any daemon, so it owns its
  // name by now or not at all.
  std::optional<pid_t> reference = OwnerPid(*control, o.reference_dest);
  const bool have_reference = reference && (o.reference_pid == 0 || *reference == o.reference_pid);
  if (!have_reference) {
    std::fprintf(stderr, "memsecretd-bench: no reference server on %s; no bus floor figures\n",
                 o.reference_dest.c_str());
  }

  if (s->prepare != nullptr && !s->prepare(o)) return 1;

  FloodRow row;
  row.scenario = s->name;
  row.target = s->target;
  row.rss_filled = OrZero(RssKiB(o.daemon_pid));
  row.fd_before = OrZero(FdCount(o.daemon_pid));
  bool killed = false;
  {
    Sampler sampler(o.daemon_pid, o.rss_cap_mib * 1024);
    Probe probe(o, o.dest, s->probe);
    if (!probe.ok()) return 1;
    std::optional<Probe> ref_probe;
    if (have_reference) ref_probe.emplace(o, o.reference_dest, Probe::Calls::kPingOnly);
    if (ref_probe && !ref_probe->ok()) ref_probe.reset();
    std::this_thread::sleep_for(milliseconds(200));  // the probe's unloaded calls
    const Clock::time_point t = Clock::now();
    row.note = s->body(o, row.load_calls);
    if (s->fresh_search) {
      auto fresh = Connect(o);
      const Clock::time_point f = Clock::now();
      if (fresh && fresh->Call(SearchIdCall(o.dest, kSearchId), kSearchTimeoutMs).ok()) {
        row.fresh_call_ms = MsSince(f);
      }
    }
    row.seconds = MsSince(t) / 1000;
    probe.Stop();
    row.ping = probe.ping();
    row.alias = probe.alias();
    if (s->probe == Probe::Calls::kPingAliasAndSearch) row.search = probe.search();
    if (ref_probe) {
      ref_probe->Stop();
      row.ref_ping = ref_probe->ping();
    }
    row.rss_peak = sampler.peak_rss();
    row.fd_peak = sampler.peak_fds();
    killed = sampler.killed();
  }
  if (killed) {
    row.note = "killed: RSS passed " + std::to_string(o.rss_cap_mib) + " MiB; " + row.note;
    Report(o, row);
    return 4;
  }
  row.rss_end = OrZero(RssKiB(o.daemon_pid));
  row.drain_s = WaitUntilQuiet(o.daemon_pid, 600);
  std::this_thread::sleep_for(kIdle);
  row.rss_idle = OrZero(RssKiB(o.daemon_pid));
  row.fd_idle = OrZero(FdCount(o.daemon_pid));
  std::optional<pid_t> owner = OwnerPid(*control, o.dest);
  row.owns_name = owner && *owner == o.daemon_pid;
  if (s->loaded_yardstick && have_reference) {
    // The flood's own checks fail against the reference (it stores
    // nothing): only the probe's figures are kept.
    Options to_reference = o;
    to_reference.dest = o.reference_dest;
    Probe probe(to_reference, to_reference.dest, Probe::Calls::kPingAndAlias);
    if (probe.ok()) {
      std::this_thread::sleep_for(milliseconds(200));
      std::uint64_t ignored = 0;
      (void)s->body(to_reference, ignored);
      probe.Stop();
      row.loaded_ref_ping = probe.ping();
      row.loaded_ref_alias = probe.alias();
    }
  }
  if (s->against != nullptr) row.note += "; " + s->against(row);
  if (!s->fresh_search && row.owns_name) {
    auto fresh = Connect(o);
    const Clock::time_point f = Clock::now();
    if (fresh && fresh->Call(PingCall(o.dest), 2000).ok()) row.fresh_call_ms = MsSince(f);
  }
  Report(o, row);
  return row.owns_name ? 0 : 4;
}

}  // namespace bench
