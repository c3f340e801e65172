#include "bench/proc_stats.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace bench {

std::optional<std::uint64_t> CpuMicros(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name sits in parentheses and may hold spaces: count fields
  // from the last ')'. After it come state (field 3) ... utime (14), stime (15).
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string skip;
  for (int field = 3; field < 14; ++field) fields >> skip;
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  if (!(fields >> utime >> stime)) return std::nullopt;
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  return (utime + stime) * 1000000 / static_cast<std::uint64_t>(ticks > 0 ? ticks : 100);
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

}  // namespace bench
