/*
 * Measures a process's CPU time, resident memory and open descriptors by reading its /proc
 * entries. A CpuMeter takes a baseline from two clocks when built, and Elapsed reads both again
 * and returns one difference. The scheduler's figure is finer but covers living threads only,
 * while the tick count is coarse but keeps ended ones.
 */
#include "bench/proc_stats.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace bench {
namespace {

std::uint64_t TickNanos() {
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  // At 100 ticks a second one tick is 10,000,000 ns, which is also the fallback when sysconf gives
  // nothing usable.
  return 1000000000ULL / static_cast<std::uint64_t>(ticks > 0 ? ticks : 100);
}

// User plus system time of the whole process, ended threads included, from
// /proc/PID/stat (clock ticks), in nanoseconds.
std::optional<std::uint64_t> TickCpuNanos(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name sits in parentheses and may hold spaces: count fields
  // from the last ')'. After it come state (field 3) ... utime (14), stime (15).
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string skip;
  // Skips the eleven fields 3 to 13, so that the next two read are utime and stime.
  for (int field = 3; field < 14; ++field) fields >> skip;
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  if (!(fields >> utime >> stime)) return std::nullopt;
  return (utime + stime) * TickNanos();
}

// The sum of the run time of the threads alive now.
std::optional<std::uint64_t> SchedCpuNanos(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return std::nullopt;
  std::uint64_t sum = 0;
  bool any = false;
  for (const auto& task : tasks) {
    std::ifstream in(task.path() / "schedstat");
    std::uint64_t ns = 0;
    // A thread may end between the listing and this read; it is then left out and the sum goes on.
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
    // The sum can shrink when a thread ends, and the unsigned difference would then wrap, so a
    // smaller reading counts as none.
    if (auto now = SchedCpuNanos(pid_); now && *now >= *start_ns_) sched = *now - *start_ns_;
  }
  if (start_ticks_ns_) {
    if (auto now = TickCpuNanos(pid_); now && *now >= *start_ticks_ns_) {
      ticks = *now - *start_ticks_ns_;
    }
  }
  // Two ticks of slack absorb rounding in the tick count. At 10 ms a tick, 310 ms of ticks against
  // 300 ms scheduled keeps 300, but 800 against 300 means ended threads took their time out of the
  // sum, so 800 is returned.
  if (sched && ticks && *ticks > *sched + 2 * TickNanos()) return ticks;  // a thread ended
  return sched ? sched : ticks;
}

std::optional<std::uint64_t> RssKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      std::istringstream value(line.substr(6));
      std::uint64_t kib = 0;
      if (value >> kib) return kib;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> FdCount(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return std::nullopt;
  std::uint64_t n = 0;
  for (auto it = fds; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    ++n;
  }
  return n;
}

}  // namespace bench
