#include "tests/support/proc_stats/proc_stats.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace testing_support {

std::optional<long> ProcStatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = field + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::istringstream fields(line.substr(prefix.size()));
    long kib = 0;
    if (fields >> kib) return kib;
    return std::nullopt;
  }
  return std::nullopt;
}

long RssKiB(pid_t pid) { return ProcStatusKiB(pid, "VmRSS").value_or(-1); }

long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  // One line. getline, unlike istreambuf_iterator, turns the ESRCH of a
  // process that has just ended into a failed read instead of a throw.
  std::string stat;
  std::getline(in, stat);
  // Fields 14 and 15. The command name in parentheses may hold spaces:
  // count from its end.
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  std::string skip;
  for (int field = 3; field <= 13; ++field) fields >> skip;  // state .. cmajflt
  long utime = 0;
  long stime = 0;
  if (!(fields >> utime >> stime)) return -1;
  return utime + stime;
}

long FdCount(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

bool WaitUntilIdle(pid_t pid, std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  long last = CpuTicks(pid);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(quiet);
    const long now = CpuTicks(pid);
    if (now < 0) return false;
    if (now == last) return true;
    last = now;
  }
  return false;
}

}  // namespace testing_support
