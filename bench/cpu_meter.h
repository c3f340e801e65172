// The CPU time another process spends over an interval, read from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace bench {

/// CPU time of every thread of pid over an interval, in nanoseconds: the
/// sum of the scheduler's per-thread run time (/proc/PID/task/*/schedstat),
/// which counts to the nanosecond where the clock-tick figures of
/// /proc/PID/stat count in 10 ms steps. A thread that ends takes its time
/// with it there, so when /proc/PID/stat (which keeps it) is ahead by more
/// than two ticks, that is used instead. Reads nothing when pid is 0.
class CpuMeter {
 public:
  explicit CpuMeter(pid_t pid);
  /// CPU nanoseconds since construction.
  std::optional<std::uint64_t> Elapsed() const;

 private:
  pid_t pid_;
  std::optional<std::uint64_t> start_ns_;
  std::optional<std::uint64_t> start_ticks_ns_;
};

}  // namespace bench
