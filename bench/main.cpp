// memsecretd-bench: load generator for the daemon. Measures every member
// against the reference server (memsecretd-bench-reference) answering the
// very same call with a copy of the daemon's reply, side by side in one run;
// counts system calls per call; runs the hostile floods; times start-up.
// scripts/bench drives it and bench/report.py judges the figures.
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/colliding_keys.h"
#include "bench/floods.h"
#include "bench/load.h"
#include "bench/members.h"
#include "bench/options.h"
#include "bench/output.h"
#include "bench/startup.h"
#include "bench/suite.h"
#include "bench/syscalls.h"
#include "tests/support/libdbus/client.h"
#include "util/open_files_limit.h"

namespace {

using bench::Options;

constexpr char kUsage[] = R"(usage: memsecretd-bench [options]
  --address ADDR         bus address (default: $DBUS_SESSION_BUS_ADDRESS)
  --connections LIST     connections, one thread each, e.g. 1,4 (default 1)
  --inflight LIST        calls kept outstanding per connection, e.g. 1,64 (default 1)
  --duration S           seconds of sending per member and server (default 2)
  --slices N             the daemon and the reference alternate N times within
                         the duration (default 2), so that drift touches both
  --calls N              total calls per member instead of a duration
  --warmup S             unrecorded seconds of load before each member
                         (default: a fifth of --duration, at most 0.25)
  --members LIST         members to measure (default all; see --list); "none":
                         only prefill and report memory. A name without a dot
                         picks every member of that name (SearchItems)
  --dest NAME            the daemon's bus name (default org.freedesktop.secrets)
  --reference-dest NAME  the reference server's name (default org.memsecretd.BenchReference)
  --daemon-pid PID       read the daemon's CPU time, memory and fds from /proc
  --reference-pid PID    same for the reference server
  --bus-pid PID          read the bus daemon's CPU time
  --bus NAME             the bus the rows were measured on, dbus-daemon
                         (default) or dbus-broker: last column of the
                         results and memory rows
  --csv FILE             append one row per member and configuration
  --memory-csv FILE      append RSS at each size the prefill passes
  --label TEXT           first column of every row (the store size)
  --prefill N            first store N items (ids 1..N) with CreateItem, 256 deep
  --rss-at LIST          ... reading RSS also when the store reaches these sizes
  --prefill-connections C  ... over C connections (default 4)
  --first-id N           id of the first item CreateItem stores after the prefill
  --syscalls LIST        instead: count system calls per call of these members
                         at C=1, K=64 on the daemon and the reference (perf stat)
  --syscall-calls N      calls counted per member and server (default 10000)
  --syscall-csv FILE     append the counts
  --flood NAME           instead: run a flood (F1, F2, F3-search, F3-create, F4,
                         F5-oversize, F6-huge1, F6-huge4, F7-burst, F8-departed,
                         F9-share8, F9-share16, F10-search40, F11-attrs,
                         F12-ordinary, F12-colliding)
  --flood-scale X        multiply the flood's counts and durations by X
  --flood-csv FILE       append the flood's figures
  --rss-cap-mib N        kill a flooded daemon whose RSS passes N MiB (default
                         6144; 0: no cap), so a flood cannot take the machine
  --key-cache FILE       F12-colliding's keys, found once and kept there (default
                         ${XDG_CACHE_HOME:-~/.cache}/memsecretd/colliding-keys.txt)
  --key-threads N        threads that search them (default: every core)
  --startup PROGRAM      time PROGRAM's start-up (fork to first line) instead
  --startup-floor PROG   ... against PROG, run in turn with it
  --startup-runs N       runs of each (default 20); the medians are compared
  --list                 list the members
Every reply is checked; error replies and wrong replies count as errors.
Before a member is measured, its call is made once to the daemon and the
reference is taught to answer the same call with that reply, so the bus
carries the same bytes for both; the rows hold both servers' figures.
)";

// Ends the process with status 2, so the parsers below can call it wherever they find bad input
// and need no error path of their own. An empty complaint prints the usage text alone.
[[noreturn]] void Usage(const std::string& complaint) {
  if (!complaint.empty()) std::fprintf(stderr, "memsecretd-bench: %s\n", complaint.c_str());
  std::fputs(kUsage, stderr);
  std::exit(2);
}

// Empty pieces are dropped, so "1,,4," gives "1" and "4", and an empty text gives an empty list.
// Blanks are kept as part of an item.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// Parses a decimal number that must fill the whole text; flag serves only to name the option in
// the complaint.
std::uint64_t ParseCount(const std::string& flag, const std::string& text) {
  char* end = nullptr;
  // strtoull reports overflow through errno and does not clear it on success, so an older error
  // would otherwise be taken for this one.
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  // *end catches trailing text such as "12x". The sign is tested because strtoull accepts "-1" and
  // wraps it round to the largest unsigned value instead of failing.
  if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-') {
    Usage(flag + " wants a whole number, not \"" + text + "\"");
  }
  return v;
}

// Parses a comma-separated list of counts. The result holds at least one value, which lets Parse
// call front() on it for options that take a single count.
std::vector<unsigned> ParseCounts(const std::string& flag, const std::string& text) {
  std::vector<unsigned> out;
  for (const std::string& item : SplitList(text)) {
    std::uint64_t v = ParseCount(flag, item);
    // The upper bound also keeps the narrowing cast to unsigned below from losing bits.
    if (v == 0 || v > 100000) Usage(flag + " values must be between 1 and 100000");
    out.push_back(static_cast<unsigned>(v));
  }
  if (out.empty()) Usage(flag + " wants at least one value");
  return out;
}

// Parses a floating-point number, fractions included; zero_ok decides whether 0 passes, as it does
// for --warmup but not for --duration. --flood-scale uses it too, although its value is a factor
// and not a time.
double ParseSeconds(const std::string& flag, const std::string& text, bool zero_ok) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // The comparison is negated rather than turned round so that NaN, which compares false with
  // everything, is refused.
  if (text.empty() || *end != '\0' || !(zero_ok ? v >= 0 : v > 0)) {
    Usage(flag + (zero_ok ? " wants a number >= 0" : " wants a number > 0"));
  }
  return v;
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
    auto pid = [&] { return static_cast<pid_t>(ParseCount(flag, value())); };
    if (flag == "--address") {
      o.address = value();
    } else if (flag == "--connections") {
      o.connections = ParseCounts(flag, value());
    } else if (flag == "--inflight") {
      o.inflight = ParseCounts(flag, value());
    } else if (flag == "--duration") {
      o.duration = ParseSeconds(flag, value(), false);
    } else if (flag == "--slices") {
      o.slices = ParseCounts(flag, value()).front();
    } else if (flag == "--warmup") {
      o.warmup = ParseSeconds(flag, value(), true);
    } else if (flag == "--calls") {
      o.calls = ParseCount(flag, value());
    } else if (flag == "--members") {
      o.members = SplitList(value());
    } else if (flag == "--dest") {
      o.dest = value();
    } else if (flag == "--reference-dest") {
      o.reference_dest = value();
    } else if (flag == "--daemon-pid") {
      o.daemon_pid = pid();
    } else if (flag == "--reference-pid") {
      o.reference_pid = pid();
    } else if (flag == "--bus-pid") {
      o.bus_pid = pid();
    } else if (flag == "--bus") {
      o.bus = value();
      if (o.bus != "dbus-daemon" && o.bus != "dbus-broker") {
        Usage("--bus is dbus-daemon or dbus-broker, not " + o.bus);
      }
    } else if (flag == "--csv") {
      o.csv = value();
    } else if (flag == "--memory-csv") {
      o.memory_csv = value();
    } else if (flag == "--label") {
      o.label = value();
    } else if (flag == "--prefill") {
      o.prefill = ParseCount(flag, value());
    } else if (flag == "--rss-at") {
      for (const std::string& n : SplitList(value())) o.rss_at.push_back(ParseCount(flag, n));
    } else if (flag == "--prefill-connections") {
      o.prefill_connections = ParseCounts(flag, value()).front();
    } else if (flag == "--first-id") {
      o.first_id = ParseCount(flag, value());
    } else if (flag == "--syscalls") {
      o.syscall_members = SplitList(value());
    } else if (flag == "--syscall-calls") {
      o.syscall_calls = ParseCount(flag, value());
    } else if (flag == "--syscall-csv") {
      o.syscall_csv = value();
    } else if (flag == "--flood") {
      o.flood = value();
    } else if (flag == "--flood-scale") {
      o.flood_scale = ParseSeconds(flag, value(), false);
    } else if (flag == "--rss-cap-mib") {
      o.rss_cap_mib = ParseCount(flag, value());
    } else if (flag == "--flood-csv") {
      o.flood_csv = value();
    } else if (flag == "--key-cache") {
      o.key_cache = value();
    } else if (flag == "--key-threads") {
      o.key_threads = ParseCounts(flag, value()).front();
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
  if (o.key_cache.empty()) o.key_cache = bench::DefaultKeyCache();
  if (o.key_threads == 0) o.key_threads = std::max(1U, std::thread::hardware_concurrency());
  return o;
}

// Prints the start-up figures of one program or, with --startup-floor, of two and their ratio.
// Returns 1 as soon as a program turns out to have no successful run, after the lines of those
// before it have been printed.
int RunStartup(const Options& o) {
  // The order matters: the measured program comes first and the floor second, which makes the
  // floor the divisor of the ratio below.
  std::vector<std::string> programs{o.startup};
  if (!o.startup_floor.empty()) programs.push_back(o.startup_floor);
  std::vector<bench::StartupTimes> times = bench::TimeStartups(programs, o.startup_runs);
  std::vector<double> medians;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const bench::StartupTimes& t = times[i];
    // Besides reporting the failure, this guards front() and back() below, which need at least one
    // time.
    if (t.ns.empty()) {
      std::fprintf(stderr, "memsecretd-bench: %s never printed a line\n", programs[i].c_str());
      return 1;
    }
    // Quantile expects ascending values, and the front and back of t.ns are printed as minimum and
    // maximum, so both rely on the times being sorted.
    medians.push_back(bench::Micros(bench::Quantile(t.ns, 0.5)));
    std::printf("startup %s: median %.0f us, min %.0f us, max %.0f us over %zu runs",
                programs[i].c_str(), medians.back(), bench::Micros(t.ns.front()),
                bench::Micros(t.ns.back()), t.ns.size());
    if (t.failures != 0) std::printf(" (%u runs without a line, retried)", t.failures);
    std::printf("\n");
  }
  // There are two medians only when a floor was given. Medians of 3000 us and 2000 us print a
  // ratio of 1.50; a value below 1 means that the first program started faster than the floor.
  if (medians.size() == 2) {
    std::printf("startup ratio: %.2f (median of %s / median of %s)\n", medians[0] / medians[1],
                programs[0].c_str(), programs[1].c_str());
  }
  return 0;
}

}  // namespace

// Picks one mode and returns its status. When several are asked for, the first in this order wins:
// list, start-up, flood, system calls, and the ordinary suite if none of the others was named.
int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  if (o.list) {
    for (const bench::BenchMember& m : bench::AllMembers(o.dest)) {
      std::printf("%s\n", m.name.c_str());
    }
    return 0;
  }
  // Comes before the address check because timing start-up takes only program names, so it works
  // without a session bus, as does --list above.
  if (!o.startup.empty()) return RunStartup(o);
  if (o.address.empty()) Usage("no bus address: set DBUS_SESSION_BUS_ADDRESS or pass --address");
  // The floods open a thousand connections and hold the fds of queued
  // messages: take whatever the hard limit allows.
  util::RaiseOpenFilesLimit();
  if (!o.flood.empty()) return bench::RunFlood(o);
  if (!o.syscall_members.empty()) return bench::RunSyscallCount(o);
  return bench::RunSuite(o);
}
