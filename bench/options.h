// What one run of memsecretd-bench is asked to do (see kUsage in main.cpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bench {

struct Options {
  std::string address;
  std::vector<unsigned> connections{1};
  std::vector<unsigned> inflight{1};
  double duration = 2;
  std::optional<double> warmup;  // default: a fifth of duration, at most 0.25 s
  unsigned slices = 2;           // daemon and reference alternate this many times
  std::uint64_t calls = 0;
  std::vector<std::string> members;  // empty: all
  std::string dest = "org.freedesktop.secrets";
  std::string reference_dest = "org.memsecretd.BenchReference";
  pid_t daemon_pid = 0;
  pid_t reference_pid = 0;
  pid_t bus_pid = 0;
  std::string bus = "dbus-daemon";  // which bus carries the calls, for the rows
  std::string csv;
  std::string memory_csv;
  std::string label;
  std::uint64_t prefill = 0;
  std::vector<std::uint64_t> rss_at;  // store sizes, during the prefill, to read RSS at
  unsigned prefill_connections = 4;
  std::optional<std::uint64_t> first_id;
  std::string startup;
  std::string startup_floor;
  unsigned startup_runs = 20;
  // Syscall counting (perf stat).
  std::vector<std::string> syscall_members;
  std::uint64_t syscall_calls = 10000;
  std::string syscall_csv;
  // Floods.
  std::string flood;
  std::string flood_csv;
  double flood_scale = 1;            // multiplies the floods' counts and durations
  std::uint64_t rss_cap_mib = 6144;  // a flooded daemon past this is killed
  std::string key_cache;             // F12-colliding's keys; default DefaultKeyCache()
  unsigned key_threads = 0;          // threads that search them; 0: every core
  bool list = false;
};

}  // namespace bench
