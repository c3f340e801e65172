// memsecretd-bench: load generator for the daemon. Measures every member
// against two floors taken in the same run with the same connections and
// depth: the daemon's own Peer.Ping, and a bare libdbus server that answers
// everything at once (memsecretd-bench-reference). Also memory per stored
// item and start-up time.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/load.h"
#include "bench/members.h"
#include "bench/proc_stats.h"
#include "bench/startup.h"
#include "tests/support/libdbus/client.h"

namespace {

using bench::BenchMember;
using bench::LoadPlan;
using bench::LoadResult;
using bench::Target;

constexpr unsigned kPrefillInflight = 256;  // per connection
constexpr int kNameWaitMs = 10000;

struct Options {
  std::string address;
  std::vector<unsigned> connections{1};
  std::vector<unsigned> inflight{1};
  double duration = 2;
  std::optional<double> warmup;  // default: a fifth of duration, at most 0.25 s
  std::uint64_t calls = 0;
  std::vector<std::string> members;  // empty: all
  std::string dest = "org.freedesktop.secrets";
  std::string reference_dest = "org.memsecretd.BenchReference";
  pid_t daemon_pid = 0;
  pid_t reference_pid = 0;
  std::string csv;
  std::string memory_csv;
  std::string label;
  std::uint64_t prefill = 0;
  unsigned prefill_connections = 4;
  std::optional<std::uint64_t> first_id;
  std::string startup;
  std::string startup_floor;
  unsigned startup_runs = 20;
  bool list = false;
};

constexpr char kUsage[] = R"(usage: memsecretd-bench [options]
  --address ADDR         bus address (default: $DBUS_SESSION_BUS_ADDRESS)
  --connections LIST     connections, one thread each, e.g. 1,4 (default 1)
  --inflight LIST        calls kept outstanding per connection, e.g. 1,64 (default 1)
  --duration S           seconds of sending per member (default 2)
  --calls N              total calls per member instead of a duration
  --warmup S             unrecorded seconds of load before each member
                         (default: a fifth of --duration, at most 0.25)
  --members LIST         members to measure (default all; see --list); "none":
                         only prefill and report memory. A name without a dot
                         picks every member of that name (SearchItems)
  --dest NAME            the daemon's bus name (default org.freedesktop.secrets)
  --reference-dest NAME  the reference server's name (default org.memsecretd.BenchReference)
  --daemon-pid PID       read the daemon's CPU time and memory from /proc
  --reference-pid PID    same for the reference server
  --csv FILE             append one row per member and configuration
  --memory-csv FILE      append the memory figures
  --label TEXT           first column of every row (the store size, say)
  --prefill N            first store N items (ids 1..N) with CreateItem, 256 deep
  --prefill-connections C  ... over C connections (default 4)
  --first-id N           id of the first item CreateItem stores after the prefill
  --startup PROGRAM      time PROGRAM's start-up (fork to first line) instead
  --startup-floor PROG   ... against PROG, run in turn with it
  --startup-runs N       runs of each (default 20); the medians are compared
  --list                 list the members
Every reply is checked; error replies and wrong replies count as errors.
/ref and refCPU compare with the reference server answering the very same
call (same payload, empty reply), measured right after the member: the bus's
and libdbus's own cost for that message. dCPU is the daemon's CPU per call;
benchCPU this program's own (when it nears the time per call, the load
generator is the limit).
)";

[[noreturn]] void Usage(const std::string& complaint) {
  if (!complaint.empty()) std::fprintf(stderr, "memsecretd-bench: %s\n", complaint.c_str());
  std::fputs(kUsage, stderr);
  std::exit(2);
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

std::uint64_t ParseCount(const std::string& flag, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-') {
    Usage(flag + " wants a whole number, not \"" + text + "\"");
  }
  return v;
}

std::vector<unsigned> ParseCounts(const std::string& flag, const std::string& text) {
  std::vector<unsigned> out;
  for (const std::string& item : SplitList(text)) {
    std::uint64_t v = ParseCount(flag, item);
    if (v == 0 || v > 100000) Usage(flag + " values must be between 1 and 100000");
    out.push_back(static_cast<unsigned>(v));
  }
  if (out.empty()) Usage(flag + " wants at least one value");
  return out;
}

Options Parse(int argc, char** argv) {
  Options o;
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS")) o.address = env;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(flag + " wants a value");
      return argv[++i];
    };
    if (flag == "--address") {
      o.address = value();
    } else if (flag == "--connections") {
      o.connections = ParseCounts(flag, value());
    } else if (flag == "--inflight") {
      o.inflight = ParseCounts(flag, value());
    } else if (flag == "--duration") {
      std::string v = value();
      char* end = nullptr;
      o.duration = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0' || !(o.duration > 0)) Usage("--duration wants seconds > 0");
    } else if (flag == "--warmup") {
      std::string v = value();
      char* end = nullptr;
      o.warmup = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0' || !(*o.warmup >= 0)) Usage("--warmup wants seconds >= 0");
    } else if (flag == "--calls") {
      o.calls = ParseCount(flag, value());
    } else if (flag == "--members") {
      o.members = SplitList(value());
    } else if (flag == "--dest") {
      o.dest = value();
    } else if (flag == "--reference-dest") {
      o.reference_dest = value();
    } else if (flag == "--daemon-pid") {
      o.daemon_pid = static_cast<pid_t>(ParseCount(flag, value()));
    } else if (flag == "--reference-pid") {
      o.reference_pid = static_cast<pid_t>(ParseCount(flag, value()));
    } else if (flag == "--csv") {
      o.csv = value();
    } else if (flag == "--memory-csv") {
      o.memory_csv = value();
    } else if (flag == "--label") {
      o.label = value();
    } else if (flag == "--prefill") {
      o.prefill = ParseCount(flag, value());
    } else if (flag == "--prefill-connections") {
      o.prefill_connections = ParseCounts(flag, value()).front();
    } else if (flag == "--first-id") {
      o.first_id = ParseCount(flag, value());
    } else if (flag == "--startup") {
      o.startup = value();
    } else if (flag == "--startup-floor") {
      o.startup_floor = value();
    } else if (flag == "--startup-runs") {
      o.startup_runs = static_cast<unsigned>(ParseCount(flag, value()));
    } else if (flag == "--list") {
      o.list = true;
    } else if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      Usage("unknown option " + flag);
    }
  }
  return o;
}

// Appends a header-led CSV row to path; the header only into a new file.
void AppendCsv(const std::string& path, const std::string& header, const std::string& row) {
  bool fresh = true;
  {
    std::ifstream existing(path);
    fresh = !existing || existing.peek() == std::ifstream::traits_type::eof();
  }
  std::ofstream out(path, std::ios::app);
  if (!out) {
    std::fprintf(stderr, "memsecretd-bench: cannot write %s\n", path.c_str());
    std::exit(1);
  }
  if (fresh) out << header << '\n';
  out << row << '\n';
}

std::string CsvText(std::string text) {
  std::replace(text.begin(), text.end(), '"', '\'');
  return '"' + text + '"';
}

std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

double Micros(std::int64_t ns) { return static_cast<double>(ns) / 1000.0; }

// --- Talking to the bus itself -------------------------------------------

bus::MethodCall BusCall(const char* member, bus::Value::List args) {
  return {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", member,
          std::move(args)};
}

// The pid owning name, or nothing when the name has no owner.
std::optional<pid_t> OwnerPid(bus::Client& client, const std::string& name) {
  auto r = client.Call(BusCall("GetConnectionUnixProcessID", {bus::Value::String(name)}));
  if (!r.ok() || r->size() != 1 || r->front().type() != 'u') return std::nullopt;
  return static_cast<pid_t>(r->front().as_uint32());
}

// Waits until name is owned, by pid when pid is not 0.
bool WaitForOwner(bus::Client& client, const std::string& name, pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kNameWaitMs);
  for (;;) {
    std::optional<pid_t> owner = OwnerPid(client, name);
    if (owner && (pid == 0 || *owner == pid)) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      if (owner) {
        std::fprintf(stderr, "memsecretd-bench: %s is owned by pid %d, not %d\n", name.c_str(),
                     static_cast<int>(*owner), static_cast<int>(pid));
      } else {
        std::fprintf(stderr, "memsecretd-bench: nobody owns %s\n", name.c_str());
      }
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// --- Start-up ---------------------------------------------------------------

int RunStartup(const Options& o) {
  std::vector<std::string> programs{o.startup};
  if (!o.startup_floor.empty()) programs.push_back(o.startup_floor);
  std::vector<bench::StartupTimes> times = bench::TimeStartups(programs, o.startup_runs);
  std::vector<double> medians;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const bench::StartupTimes& t = times[i];
    if (t.ns.empty()) {
      std::fprintf(stderr, "memsecretd-bench: %s never printed a line\n", programs[i].c_str());
      return 1;
    }
    medians.push_back(Micros(bench::Quantile(t.ns, 0.5)));
    std::printf("startup %s: median %.0f us, min %.0f us, max %.0f us over %zu runs",
                programs[i].c_str(), medians.back(), Micros(t.ns.front()), Micros(t.ns.back()),
                t.ns.size());
    if (t.failures != 0) std::printf(" (%u runs without a line, retried)", t.failures);
    std::printf("\n");
  }
  if (medians.size() == 2) {
    std::printf("startup ratio: %.2f (median of %s / median of %s)\n", medians[0] / medians[1],
                programs[0].c_str(), programs[1].c_str());
  }
  return 0;
}

// --- Memory -------------------------------------------------------------------

void ReportMemory(const Options& o, std::optional<std::uint64_t> idle_kib,
                  std::optional<std::uint64_t> filled_kib, double prefill_seconds) {
  std::optional<std::uint64_t> ref_kib;
  if (o.reference_pid != 0) ref_kib = bench::RssKib(o.reference_pid);
  std::string per_item;
  std::string ratio;
  if (idle_kib) {
    std::printf("memory: daemon idle RSS %llu KiB", static_cast<unsigned long long>(*idle_kib));
    if (ref_kib) {
      ratio = Fixed(static_cast<double>(*idle_kib) / static_cast<double>(*ref_kib), 2);
      std::printf(", reference idle RSS %llu KiB, ratio %s",
                  static_cast<unsigned long long>(*ref_kib), ratio.c_str());
    }
    std::printf("\n");
  }
  if (o.prefill != 0 && idle_kib && filled_kib) {
    double bytes = (static_cast<double>(*filled_kib) - static_cast<double>(*idle_kib)) * 1024.0 /
                   static_cast<double>(o.prefill);
    per_item = Fixed(bytes, 1);
    std::printf(
        "memory: %llu items: RSS %llu -> %llu KiB, %s bytes per item (prefill %.2f s, %.0f "
        "items/s)\n",
        static_cast<unsigned long long>(o.prefill), static_cast<unsigned long long>(*idle_kib),
        static_cast<unsigned long long>(*filled_kib), per_item.c_str(), prefill_seconds,
        static_cast<double>(o.prefill) / prefill_seconds);
  }
  if (!o.memory_csv.empty()) {
    auto num = [](std::optional<std::uint64_t> v) { return v ? std::to_string(*v) : ""; };
    AppendCsv(o.memory_csv,
              "label,items,daemon_idle_rss_kib,daemon_filled_rss_kib,bytes_per_item,"
              "reference_idle_rss_kib,idle_rss_ratio,prefill_seconds",
              CsvText(o.label) + "," + std::to_string(o.prefill) + "," + num(idle_kib) + "," +
                  num(filled_kib) + "," + per_item + "," + num(ref_kib) + "," + ratio + "," +
                  (o.prefill != 0 ? Fixed(prefill_seconds, 3) : ""));
  }
}

// --- The suite ------------------------------------------------------------------

struct Row {
  std::string member;
  unsigned connections = 0;
  unsigned inflight = 0;
  LoadResult load;
  double rate = 0;
  std::optional<double> daemon_cpu;  // µs per call
  std::optional<double> ref_cpu;
  std::optional<double> bench_cpu;  // this process: shows when the load generator is the limit
  std::optional<double> ratio_ping;
  std::optional<double> ratio_ref;
};

struct Baseline {
  std::optional<double> ping_rate;
  std::optional<double> ref_rate;
  std::optional<double> ref_cpu;
};

std::string Opt(const std::optional<double>& v, int decimals) {
  return v ? Fixed(*v, decimals) : "";
}

void PrintHeader() {
  std::printf("%-8s %3s %4s %-25s %9s %9s %9s %9s %6s %6s %8s %8s %8s %6s\n", "label", "C", "K",
              "member", "calls/s", "p50us", "p99us", "maxus", "/Ping", "/ref", "dCPUus", "refCPUus",
              "benchCPU", "errors");
}

void PrintRow(const Options& o, const Row& r) {
  const auto& lat = r.load.latency_ns;
  std::printf("%-8s %3u %4u %-25s %9.0f %9.1f %9.1f %9.1f %6s %6s %8s %8s %8s %6llu\n",
              o.label.empty() ? "-" : o.label.c_str(), r.connections, r.inflight, r.member.c_str(),
              r.rate, Micros(bench::Quantile(lat, 0.5)), Micros(bench::Quantile(lat, 0.99)),
              Micros(lat.empty() ? 0 : lat.back()), Opt(r.ratio_ping, 2).c_str(),
              Opt(r.ratio_ref, 2).c_str(), Opt(r.daemon_cpu, 1).c_str(), Opt(r.ref_cpu, 1).c_str(),
              Opt(r.bench_cpu, 1).c_str(), static_cast<unsigned long long>(r.load.errors));
  if (!r.load.first_error.empty()) {
    std::printf("         first error: %s\n", r.load.first_error.c_str());
  }
  std::fflush(stdout);
  if (o.csv.empty()) return;
  std::string row =
      CsvText(o.label) + "," + std::to_string(r.connections) + "," + std::to_string(r.inflight) +
      "," + r.member + "," + std::to_string(r.load.calls) + "," + std::to_string(r.load.errors) +
      "," + Fixed(r.load.seconds, 4) + "," + Fixed(r.rate, 1) + "," +
      Fixed(Micros(bench::Quantile(lat, 0.5)), 2) + "," +
      Fixed(Micros(bench::Quantile(lat, 0.99)), 2) + "," +
      Fixed(Micros(lat.empty() ? 0 : lat.back()), 2) + "," + Opt(r.ratio_ping, 3) + "," +
      Opt(r.ratio_ref, 3) + "," + Opt(r.daemon_cpu, 2) + "," + Opt(r.ref_cpu, 2) + "," +
      Opt(r.bench_cpu, 2) + "," + CsvText(r.load.first_error);
  AppendCsv(o.csv,
            "label,connections,inflight,member,calls,errors,seconds,calls_per_s,p50_us,p99_us,"
            "max_us,ratio_ping,ratio_ref,daemon_cpu_us_per_call,ref_cpu_us_per_call,"
            "bench_cpu_us_per_call,first_error",
            row);
}

bool Selected(const Options& o, const BenchMember& m) {
  if (o.members.empty()) return true;
  for (const std::string& want : o.members) {
    if (want == m.name) return true;
    if (want.find('.') == std::string::npos && m.name.substr(m.name.find('.') + 1) == want) {
      return true;
    }
  }
  return false;
}

// CPU time of pid over a run, per call.
class CpuMeter {
 public:
  explicit CpuMeter(pid_t pid) : pid_(pid), start_(pid ? bench::CpuMicros(pid) : std::nullopt) {}
  std::optional<double> PerCall(std::uint64_t calls) const {
    if (!start_ || calls == 0) return std::nullopt;
    std::optional<std::uint64_t> end = bench::CpuMicros(pid_);
    if (!end) return std::nullopt;
    return static_cast<double>(*end - *start_) / static_cast<double>(calls);
  }

 private:
  pid_t pid_;
  std::optional<std::uint64_t> start_;
};

Row Measure(const Options& o, const std::vector<std::unique_ptr<bus::Client>>& clients,
            const BenchMember& m, unsigned c, unsigned k, std::atomic<std::uint64_t>& next_id) {
  LoadPlan plan{c, k, o.duration, o.calls};
  // Warms the path (caches, scheduler placement, the daemon's threads) so
  // that the order members run in does not show in their figures.
  const double warmup = o.warmup.value_or(std::min(0.25, o.duration / 5));
  if (warmup > 0) bench::RunLoad(clients, m, {c, k, warmup, 0}, next_id);
  CpuMeter daemon_cpu(o.daemon_pid);
  CpuMeter ref_cpu(o.reference_pid);
  CpuMeter self_cpu(::getpid());
  Row r;
  r.member = m.name;
  r.connections = c;
  r.inflight = k;
  r.load = bench::RunLoad(clients, m, plan, next_id);
  if (r.load.seconds > 0) r.rate = static_cast<double>(r.load.calls) / r.load.seconds;
  r.bench_cpu = self_cpu.PerCall(r.load.calls);
  if (m.target == Target::kReference) {
    r.ref_cpu = ref_cpu.PerCall(r.load.calls);
  } else {
    r.daemon_cpu = daemon_cpu.PerCall(r.load.calls);
  }
  return r;
}

BenchMember SameCallOnReference(const BenchMember& m, const std::string& reference_dest) {
  BenchMember same;
  same.name = m.name + "@reference";
  same.target = Target::kReference;
  same.make = [make = m.make, reference_dest](std::uint64_t id) {
    bus::MethodCall call = make(id);
    call.destination = reference_dest;
    return call;
  };
  same.check = [](const bus::Value::List& reply) {
    return reply.empty() ? std::string() : std::string("the reference answered with values");
  };
  return same;
}

int RunSuite(const Options& o) {
  if (o.address.empty()) Usage("no bus address: set DBUS_SESSION_BUS_ADDRESS or pass --address");
  unsigned max_connections = *std::max_element(o.connections.begin(), o.connections.end());
  if (o.prefill != 0) max_connections = std::max(max_connections, o.prefill_connections);
  std::vector<std::unique_ptr<bus::Client>> clients;
  for (unsigned i = 0; i < max_connections; ++i) {
    auto c = bus::Client::Connect(o.address);
    if (!c.ok()) {
      std::fprintf(stderr, "memsecretd-bench: cannot connect to %s: %s\n", o.address.c_str(),
                   c.error().message.c_str());
      return 1;
    }
    clients.push_back(std::move(*c));
  }
  bus::Client& control = *clients.front();
  if (!WaitForOwner(control, o.dest, o.daemon_pid)) return 1;
  const bool have_reference = WaitForOwner(control, o.reference_dest, o.reference_pid);
  if (!have_reference) std::fprintf(stderr, "memsecretd-bench: no reference rows or ratios\n");

  const std::vector<BenchMember> all = bench::AllMembers(o.dest, o.reference_dest);

  // Prefill, and memory per stored item.
  std::optional<std::uint64_t> idle_kib;
  if (o.daemon_pid != 0) idle_kib = bench::RssKib(o.daemon_pid);
  double prefill_seconds = 0;
  if (o.prefill != 0) {
    const BenchMember& create =
        *std::find_if(all.begin(), all.end(), [](const BenchMember& m) { return m.grows_store; });
    std::atomic<std::uint64_t> prefill_id{1};
    LoadResult r = bench::RunLoad(
        clients, create, {o.prefill_connections, kPrefillInflight, 0, o.prefill}, prefill_id);
    prefill_seconds = r.seconds;
    if (r.errors != 0) {
      std::fprintf(stderr, "memsecretd-bench: prefill: %llu errors, first: %s\n",
                   static_cast<unsigned long long>(r.errors), r.first_error.c_str());
      return 1;
    }
  }
  std::optional<std::uint64_t> filled_kib;
  if (o.daemon_pid != 0) filled_kib = bench::RssKib(o.daemon_pid);
  ReportMemory(o, idle_kib, filled_kib, prefill_seconds);
  if (o.members.size() == 1 && o.members.front() == "none") return 0;

  std::atomic<std::uint64_t> next_id{o.first_id.value_or(
      o.prefill != 0
          ? o.prefill + 1
          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count()))};
  std::map<std::pair<unsigned, unsigned>, Baseline> baselines;
  std::uint64_t errors = 0;
  PrintHeader();
  // Members that add items run after every other, so that searches see the
  // store at its prefilled size in every configuration.
  for (bool growing : {false, true}) {
    for (unsigned c : o.connections) {
      for (unsigned k : o.inflight) {
        Baseline& base = baselines[{c, k}];
        for (const BenchMember& m : all) {
          const bool baseline = m.name == "Reference.Ping" || m.name == "Peer.Ping";
          if (baseline ? growing : (m.grows_store != growing || !Selected(o, m))) continue;
          if (m.target == Target::kReference && !have_reference) continue;
          Row r = Measure(o, clients, m, c, k, next_id);
          errors += r.load.errors;
          if (m.name == "Reference.Ping") {
            base.ref_rate = r.rate;
            base.ref_cpu = r.ref_cpu;
          } else if (m.name == "Peer.Ping") {
            base.ping_rate = r.rate;
          }
          if (m.target == Target::kDaemon) r.ref_cpu = base.ref_cpu;
          if (base.ping_rate && *base.ping_rate > 0) r.ratio_ping = r.rate / *base.ping_rate;
          if (base.ref_rate && *base.ref_rate > 0) r.ratio_ref = r.rate / *base.ref_rate;
          if (m.target == Target::kDaemon && m.name != "Peer.Ping" && have_reference) {
            // The same call answered by the reference: what this message
            // costs the bus and libdbus with no work behind it.
            Row same = Measure(o, clients, SameCallOnReference(m, o.reference_dest), c, k, next_id);
            errors += same.load.errors;
            if (same.rate > 0) r.ratio_ref = r.rate / same.rate;
            r.ref_cpu = same.ref_cpu;
          }
          PrintRow(o, r);
        }
      }
    }
  }
  if (errors != 0) {
    std::printf("errors: %llu in all\n", static_cast<unsigned long long>(errors));
    return 3;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  if (o.list) {
    for (const BenchMember& m : bench::AllMembers(o.dest, o.reference_dest)) {
      std::printf("%s\n", m.name.c_str());
    }
    return 0;
  }
  if (!o.startup.empty()) return RunStartup(o);
  return RunSuite(o);
}
