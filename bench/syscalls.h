// Counting a server's system calls per call: perf stat counts the kernel's
// raw_syscalls:sys_enter tracepoint on every thread of the server, enabled
// for exactly the calls of one run. The count is kept in the kernel, so the
// server runs at its own pace. Tracing each call instead (strace) stops the
// server at every system call: calls then gather while it is stopped, each
// read takes more of them, and the count reads low (0.31 against 1.50 per
// Ping, once measured side by side).
#pragma once

#include "bench/options.h"

namespace bench {

/// For each member of o.syscall_members, o.syscall_calls calls at one
/// connection and 64 in flight, counted on the daemon and then on the
/// reference answering the same call; rows into o.syscall_csv. Where the
/// tracepoint cannot be counted, says so and writes no row. Exit status: 0,
/// 1 when it could not count.
int RunSyscallCount(const Options& o);

}  // namespace bench
