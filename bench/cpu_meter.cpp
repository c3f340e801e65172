/*
 * Measures another process's CPU time as the difference between two readings of /proc. The
 * constructor takes a baseline from each of two sources; Elapsed reads both again and picks one,
 * leaving out a source that could not be read.
 */
#include "bench/cpu_meter.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "tests/support/proc_stats/proc_stats.h"

namespace bench {
namespace {

std::uint64_t TickNanos() {
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  return 1000000000ULL / static_cast<std::uint64_t>(ticks > 0 ? ticks : 100);
}

// User plus system time of the whole process, ended threads included, from
// /proc/PID/stat (clock ticks), in nanoseconds.
std::optional<std::uint64_t> TickCpuNanos(pid_t pid) {
  const long ticks = testing_support::CpuTicks(pid);
  if (ticks < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ticks) * TickNanos();
}

// The sum of the run time of the threads alive now.
std::optional<std::uint64_t> SchedCpuNanos(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return std::nullopt;
  std::uint64_t sum = 0;
  bool any = false;
  for (const auto& task : tasks) {
    // A thread may end between the listing and this open; its file then gives no number and is
    // skipped.
    std::ifstream in(task.path() / "schedstat");
    std::uint64_t ns = 0;
    if (in >> ns) {
      sum += ns;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return sum;
}

}  // namespace

CpuMeter::CpuMeter(pid_t pid) : pid_(pid) {
  if (pid_ == 0) return;
  start_ns_ = SchedCpuNanos(pid_);
  start_ticks_ns_ = TickCpuNanos(pid_);
}

std::optional<std::uint64_t> CpuMeter::Elapsed() const {
  if (pid_ == 0) return std::nullopt;
  std::optional<std::uint64_t> sched;
  std::optional<std::uint64_t> ticks;
  if (start_ns_) {
    // The sum can fall when a thread ends, and the unsigned subtraction would then wrap.
    if (auto now = SchedCpuNanos(pid_); now && *now >= *start_ns_) sched = *now - *start_ns_;
  }
  if (start_ticks_ns_) {
    if (auto now = TickCpuNanos(pid_); now && *now >= *start_ticks_ns_) {
      ticks = *now - *start_ticks_ns_;
    }
  }
  // At 100 ticks a second the margin is 20 ms: 30 ms against 60 ms of ticks gives 60, against 45
  // it stays 30.
  if (sched && ticks && *ticks > *sched + 2 * TickNanos()) return ticks;  // a thread ended
  return sched ? sched : ticks;
}

}  // namespace bench
