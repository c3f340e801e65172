// Watching a running process from outside through /proc: its memory, its CPU
// time, its open fds, and whether it has gone quiet. For the tests and the
// benchmark alike, so that both read the figures the same way.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace testing_support {

/// True when this binary, and so the daemon it starts, is built with a
/// sanitizer: its allocator holds freed memory back, so RSS figures say
/// nothing about the daemon's own use, and everything runs several times
/// slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

/// A "Name:   value kB" field of /proc/PID/status (VmRSS, VmHWM, ...) in
/// KiB; nullopt when the process or the field is gone.
std::optional<long> ProcStatusKiB(pid_t pid, const std::string& field);

/// The resident set of a process in KiB, or -1 when it cannot be read.
long RssKiB(pid_t pid);

/// User plus system CPU time of a process in clock ticks, or -1 when it
/// cannot be read.
long CpuTicks(pid_t pid);

/// How many fds the process has open, or -1 when it cannot be read.
long FdCount(pid_t pid);

/// Waits until a process has used no CPU time for `quiet` (so work still
/// queued in it is done); false if that does not happen within `timeout`.
bool WaitUntilIdle(pid_t pid, std::chrono::milliseconds quiet, std::chrono::milliseconds timeout);

}  // namespace testing_support
