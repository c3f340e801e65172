/*
 * Fills the daemon's store, then measures the selected members on the daemon and, where possible,
 * on a reference server taught to give the same replies. RunSuite drives it: connect, wait for
 * both names, prefill, teach, then measure each member at each pair of connection and in-flight
 * counts. Each measurement gathers slices into a Side per server, which becomes one CSV row. The
 * clients are opened once and shared by all phases, and one id counter runs through teaching,
 * warm-up and measuring. A missing reference only leaves its columns blank, while a missing daemon
 * ends the run.
 */
#include "bench/suite.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "bench/bus_queries.h"
#include "bench/cpu_meter.h"
#include "bench/load.h"
#include "bench/members.h"
#include "bench/output.h"
#include "tests/support/proc_stats/proc_stats.h"

namespace bench {
namespace {

constexpr unsigned kPrefillInflight = 256;  // per connection
constexpr char kReferenceInterface[] = "org.memsecretd.BenchReference";

// One server's figures for a member in one configuration, summed over the
// slices it ran in.
struct Side {
  LoadResult load;
  std::uint64_t cpu_ns = 0;
  std::uint64_t bus_cpu_ns = 0;
  std::uint64_t bench_cpu_ns = 0;
  // These flags tell a CPU time that could not be read from a true zero, so that the row shows a
  // blank and not 0.
  bool have_cpu = false;
  bool have_bus_cpu = false;

  double Rate() const {
    return load.seconds > 0 ? static_cast<double>(load.calls) / load.seconds : 0;
  }
  std::optional<double> PerCallUs(std::uint64_t ns, bool have) const {
    if (!have || load.calls == 0) return std::nullopt;
    // Nanoseconds to microseconds, then per call: 3,000,000 ns over 1,000 calls is 3 us.
    return static_cast<double>(ns) / 1000.0 / static_cast<double>(load.calls);
  }
  std::optional<double> BusShare() const {
    if (!have_bus_cpu || load.seconds <= 0) return std::nullopt;
    // The share is in units of one core: 0.5 s of bus CPU time in 2 s of load gives 0.25, and a
    // bus using several threads could pass 1.
    return static_cast<double>(bus_cpu_ns) / 1e9 / load.seconds;
  }
};

void AddSlice(Side& side, LoadResult&& slice, const CpuMeter& server, const CpuMeter& bus,
              const CpuMeter& self) {
  side.load.calls += slice.calls;
  side.load.errors += slice.errors;
  // Keeps the earliest slice's error; later ones add to the count only.
  if (side.load.first_error.empty()) side.load.first_error = slice.first_error;
  side.load.seconds += slice.seconds;
  // Joined slices are not in order as a whole. MeasurePair sorts them after the last slice, and
  // the quantiles and the maximum must not be read before that.
  side.load.latency_ns.insert(side.load.latency_ns.end(), slice.latency_ns.begin(),
                              slice.latency_ns.end());
  if (auto ns = server.Elapsed()) {
    side.cpu_ns += *ns;
    side.have_cpu = true;
  }
  if (auto ns = bus.Elapsed()) {
    side.bus_cpu_ns += *ns;
    side.have_bus_cpu = true;
  }
  if (auto ns = self.Elapsed()) side.bench_cpu_ns += *ns;
}

// Runs the daemon's member and the reference's same call in turn, slice by
// slice, so that drift in the machine's load touches both alike.
void MeasurePair(const Options& o, const std::vector<std::unique_ptr<libdbus::Client>>& clients,
                 const BenchMember& daemon_member, const BenchMember* reference_member, unsigned c,
                 unsigned k, std::atomic<std::uint64_t>& next_id, Side& daemon, Side& reference) {
  // Without a setting, a duration of 2 s gives 0.25 s of warm-up and a duration of 1 s gives 0.2
  // s.
  const double warmup = o.warmup.value_or(std::min(0.25, o.duration / 5));
  const unsigned slices = std::max(1u, o.slices);
  // The duration and call count are totals for one server, split over its slices: 2 s in 2 slices
  // runs 1 s at a time. The max above keeps a setting of 0 from dividing by zero.
  LoadPlan plan{c, k, o.duration / slices, o.calls / slices};
  if (warmup > 0) {
    // Warm-up results are dropped, and no CPU meter exists yet, so neither the latencies nor the
    // CPU figures include this load.
    RunLoad(clients, daemon_member, {c, k, warmup, 0}, next_id);
    if (reference_member) RunLoad(clients, *reference_member, {c, k, warmup, 0}, next_id);
  }
  for (unsigned s = 0; s < slices; ++s) {
    {
      // The meters take their baselines here, right before the load, and AddSlice reads them after
      // it. New ones for each slice keep the other server's turn out of the bus and bench figures.
      // A pid of 0 makes a meter that reports nothing.
      CpuMeter server(o.daemon_pid), bus(o.bus_pid), self(::getpid());
      LoadResult r = RunLoad(clients, daemon_member, plan, next_id);
      AddSlice(daemon, std::move(r), server, bus, self);
    }
    if (reference_member) {
      CpuMeter server(o.reference_pid), bus(o.bus_pid), self(::getpid());
      LoadResult r = RunLoad(clients, *reference_member, plan, next_id);
      AddSlice(reference, std::move(r), server, bus, self);
    }
  }
  // SideFields takes the last element as the maximum, so both lists must be in ascending order
  // from here on.
  std::sort(daemon.load.latency_ns.begin(), daemon.load.latency_ns.end());
  std::sort(reference.load.latency_ns.begin(), reference.load.latency_ns.end());
}

// Makes the member's call to the daemon once, teaches the reference to
// answer the same call with the same reply, and checks that it does.
// "" on success, else what went wrong.
std::string Teach(const Options& o, libdbus::Client& control, const BenchMember& m,
                  std::atomic<std::uint64_t>& next_id) {
  // The same call object serves both servers, with only its destination changed below. The
  // reference finds its answer by path, interface and member, so these must stay as they were
  // taught.
  libdbus::MethodCall call = m.make(next_id.fetch_add(1));
  auto reply = control.Call(call, 120000);
  if (!reply.ok())
    return "the daemon answered " + reply.error().name + ": " + reply.error().message;
  bus::Value::List learn{bus::Value::String(call.path), bus::Value::String(call.interface),
                         bus::Value::String(call.member)};
  // Learn takes the path, interface and member first and treats what follows as the reply's
  // values, so the order matters.
  learn.insert(learn.end(), reply->begin(), reply->end());
  auto taught =
      control.Call({o.reference_dest, "/", kReferenceInterface, "Learn", std::move(learn)});
  if (!taught.ok()) return "the reference refused Learn: " + taught.error().message;
  call.destination = o.reference_dest;
  auto echo = control.Call(call);
  if (!echo.ok()) return "the reference answered " + echo.error().name;
  // Compares the reply's values, so that a twin is measured only if it returns what the daemon
  // returned for this call.
  if (*echo != *reply) return "the reference's reply differs from the daemon's";
  return "";
}

bool Selected(const Options& o, const BenchMember& m) {
  if (o.members.empty()) return true;
  for (const std::string& want : o.members) {
    if (want == m.name) return true;
    // A name without a dot is compared with what follows the member's first dot, so CreateItem
    // selects Collection.CreateItem, and would select it under other prefixes too. A name with a
    // dot must match in full.
    if (want.find('.') == std::string::npos && m.name.substr(m.name.find('.') + 1) == want) {
      return true;
    }
  }
  return false;
}

// The column order must match WriteRow: 4 fields that identify the row, 11 for the daemon, 9 for
// the reference, then the error and the bus.
constexpr char kResultsHeader[] =
    "size,connections,inflight,member,calls,errors,seconds,calls_per_s,p50_us,p99_us,max_us,"
    "cpu_us_per_call,bus_cpu_us_per_call,bus_cpu_share,bench_cpu_us_per_call,"
    "ref_calls,ref_errors,ref_calls_per_s,ref_p50_us,ref_p99_us,ref_max_us,"
    "ref_cpu_us_per_call,ref_bus_cpu_us_per_call,ref_bus_cpu_share,first_error,bus";

// Gives 11 fields when full and 9 otherwise; the seconds and the bench's own CPU time are left out
// of the short form. A change here needs the same change in kResultsHeader and in the blanks
// WriteRow adds.
std::vector<std::string> SideFields(const Side& s, bool full) {
  const auto& lat = s.load.latency_ns;
  std::vector<std::string> f;
  f.push_back(std::to_string(s.load.calls));
  f.push_back(std::to_string(s.load.errors));
  if (full) f.push_back(Fixed(s.load.seconds, 4));
  f.push_back(Fixed(s.Rate(), 1));
  f.push_back(Fixed(Micros(Quantile(lat, 0.5)), 2));
  f.push_back(Fixed(Micros(Quantile(lat, 0.99)), 2));
  f.push_back(Fixed(Micros(lat.empty() ? 0 : lat.back()), 2));
  f.push_back(Opt(s.PerCallUs(s.cpu_ns, s.have_cpu), 3));
  f.push_back(Opt(s.PerCallUs(s.bus_cpu_ns, s.have_bus_cpu), 3));
  f.push_back(Opt(s.BusShare(), 3));
  if (full) f.push_back(Opt(s.PerCallUs(s.bench_cpu_ns, true), 3));
  return f;
}

void WriteRow(const Options& o, const std::string& member, unsigned c, unsigned k,
              const Side& daemon, const Side* reference) {
  if (o.csv.empty()) return;
  std::vector<std::string> f{CsvText(o.label), std::to_string(c), std::to_string(k), member};
  for (std::string& s : SideFields(daemon, true)) f.push_back(std::move(s));
  if (reference) {
    for (std::string& s : SideFields(*reference, false)) f.push_back(std::move(s));
  } else {
    // Nine blanks stand in for the short form of SideFields, which keeps the last two columns in
    // place.
    f.insert(f.end(), 9, "");
  }
  std::string error = daemon.load.first_error;
  // The one error column goes to the daemon first. The reference's error appears only when the
  // daemon had none, with a prefix to tell them apart.
  if (error.empty() && reference && !reference->load.first_error.empty()) {
    error = "reference: " + reference->load.first_error;
  }
  f.push_back(CsvText(error));
  f.push_back(o.bus);
  AppendCsv(o.csv, kResultsHeader, CsvRow(f));
}

void WriteMemoryRow(const Options& o, std::uint64_t items, double seconds) {
  if (o.memory_csv.empty() || o.daemon_pid == 0) return;
  const long rss = testing_support::RssKiB(o.daemon_pid);
  const long ref = o.reference_pid ? testing_support::RssKiB(o.reference_pid) : -1;
  // A negative reading means no figure and becomes an empty field; the reference gets -1 when its
  // pid is not set.
  auto num = [](long kib) { return kib < 0 ? std::string() : std::to_string(kib); };
  AppendCsv(o.memory_csv, "size,items,daemon_rss_kib,reference_rss_kib,fill_seconds,bus",
            CsvRow({CsvText(o.label), std::to_string(items), num(rss), num(ref), Fixed(seconds, 3),
                    o.bus}));
}

}  // namespace

std::unique_ptr<libdbus::Client> Connect(const Options& o) {
  auto c = libdbus::Client::Connect(o.address);
  if (!c.ok()) {
    std::fprintf(stderr, "memsecretd-bench: cannot connect to %s: %s\n", o.address.c_str(),
                 c.error().message.c_str());
    return nullptr;
  }
  // The pointer has to be moved out of the result, since a unique_ptr cannot be copied.
  return std::move(*c);
}

std::vector<std::unique_ptr<libdbus::Client>> ConnectClients(const Options& o, unsigned count) {
  std::vector<std::unique_ptr<libdbus::Client>> clients;
  for (unsigned i = 0; i < count; ++i) {
    std::unique_ptr<libdbus::Client> c = Connect(o);
    // All or nothing: one failed connection drops those already made, so a caller never gets fewer
    // clients than it asked for.
    if (!c) return {};
    clients.push_back(std::move(c));
  }
  return clients;
}

bool Prefill(const Options& o, const std::vector<std::unique_ptr<libdbus::Client>>& clients) {
  // Comes before the early return, so the starting size is recorded even when nothing is to be
  // stored.
  WriteMemoryRow(o, 0, 0);
  if (o.prefill == 0) return true;
  std::vector<std::uint64_t> stops;
  for (std::uint64_t n : o.rss_at) {
    // Size 0 has just been read and the full size is added below, so only sizes in between are
    // kept. With a prefill of 1000, rss_at values of 500, 0, 100 and 1000 give the stops 100, 500
    // and 1000.
    if (n > 0 && n < o.prefill) stops.push_back(n);
  }
  std::sort(stops.begin(), stops.end());
  stops.push_back(o.prefill);
  BenchMember create{"Collection.CreateItem", true,
                     [dest = o.dest](std::uint64_t id) { return CreateItemCall(dest, id); },
                     [](const bus::Value::List&) { return std::string(); }};
  // Declared outside the loop so that ids carry on from one stop to the next and do not start
  // again at 1.
  std::atomic<std::uint64_t> next{1};
  std::uint64_t stored = 0;
  double seconds = 0;
  for (std::uint64_t stop : stops) {
    // The duration is 0, so the call count sets the amount: stops at 100, 500 and 1000 issue 100,
    // 400 and 500 calls.
    LoadResult r =
        RunLoad(clients, create, {o.prefill_connections, kPrefillInflight, 0, stop - stored}, next);
    seconds += r.seconds;
    stored = stop;
    if (r.errors != 0) {
      std::fprintf(stderr, "memsecretd-bench: prefill: %llu errors, first: %s\n",
                   static_cast<unsigned long long>(r.errors), r.first_error.c_str());
      return false;
    }
    WriteMemoryRow(o, stored, seconds);
  }
  std::fprintf(stderr, "  prefill: %llu items in %.1f s (%.0f items/s)\n",
               static_cast<unsigned long long>(o.prefill), seconds,
               static_cast<double>(o.prefill) / seconds);
  return true;
}

int RunSuite(const Options& o) {
  // o.connections must not be empty, as the result of max_element is dereferenced. The largest
  // count is opened up front, enough for each configuration and the prefill.
  unsigned max_connections = *std::max_element(o.connections.begin(), o.connections.end());
  if (o.prefill != 0) max_connections = std::max(max_connections, o.prefill_connections);
  std::vector<std::unique_ptr<libdbus::Client>> clients = ConnectClients(o, max_connections);
  if (clients.empty()) return 1;
  libdbus::Client& control = *clients.front();
  if (!WaitForOwner(control, o.dest, o.daemon_pid)) return 1;
  const bool have_reference = WaitForOwner(control, o.reference_dest, o.reference_pid);
  if (!have_reference) std::fprintf(stderr, "memsecretd-bench: no reference figures\n");

  if (!Prefill(o, clients)) return 1;
  // The word none stops the run after the prefill, for when only the memory figures are wanted.
  if (o.members.size() == 1 && o.members.front() == "none") return 0;

  // By default ids begin just past the prefilled ones: after 1000 items the first is 1001.
  std::atomic<std::uint64_t> next_id{o.first_id.value_or(o.prefill + 1)};
  std::vector<BenchMember> all = AllMembers(o.dest);
  std::erase_if(all, [&](const BenchMember& m) { return !Selected(o, m); });
  // The reference's twin of each member, once it answers like the daemon.
  std::vector<std::optional<BenchMember>> twins(all.size());
  std::uint64_t errors = 0;
  if (have_reference) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      std::string bad = Teach(o, control, all[i], next_id);
      if (bad.empty()) {
        twins[i] = SentTo(all[i], o.reference_dest);
      } else {
        // A member that could not be taught is still measured on the daemon alone, but it counts
        // as an error and so makes the exit status 3.
        ++errors;
        std::fprintf(stderr, "memsecretd-bench: %s: %s; no reference figures\n",
                     all[i].name.c_str(), bad.c_str());
      }
    }
  }
  // Members that add items run after every other, so that searches see the
  // store at its prefilled size in every configuration.
  for (bool growing : {false, true}) {
    for (unsigned c : o.connections) {
      for (unsigned k : o.inflight) {
        unsigned measured = 0;
        for (std::size_t i = 0; i < all.size(); ++i) {
          if (all[i].grows_store != growing) continue;
          Side daemon;
          Side reference;
          const BenchMember* twin = twins[i] ? &*twins[i] : nullptr;
          MeasurePair(o, clients, all[i], twin, c, k, next_id, daemon, reference);
          errors += daemon.load.errors + reference.load.errors;
          WriteRow(o, all[i].name, c, k, daemon, twin ? &reference : nullptr);
          if (!daemon.load.first_error.empty()) {
            std::fprintf(stderr, "  %s C=%u K=%u: %s\n", all[i].name.c_str(), c, k,
                         daemon.load.first_error.c_str());
          }
          ++measured;
        }
        // Says nothing for a pass that had no members, such as the growing pass when no selected
        // member adds items.
        if (measured != 0) {
          std::fprintf(stderr, "  C=%u K=%u: %u member%s\n", c, k, measured,
                       measured == 1 ? "" : "s");
        }
      }
    }
  }
  if (errors != 0) {
    std::fprintf(stderr, "memsecretd-bench: %llu errors in all\n",
                 static_cast<unsigned long long>(errors));
    return 3;
  }
  return 0;
}

}  // namespace bench
