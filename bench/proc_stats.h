// Figures the kernel keeps about another process, read from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace bench {

/// User plus system CPU time of every thread of pid, in microseconds (at the
/// kernel's clock-tick resolution), or nothing when pid is gone.
std::optional<std::uint64_t> CpuMicros(pid_t pid);

/// Resident set size (VmRSS) of pid in KiB, or nothing when pid is gone.
std::optional<std::uint64_t> RssKib(pid_t pid);

}  // namespace bench
