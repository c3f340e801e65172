// Counting a server's system calls per call: strace -c -f attached to every
// thread of the server for exactly the calls of one run. strace slows the
// traced process down a great deal, so only the counts mean anything, never
// the times.
#pragma once

#include "bench/options.h"

namespace bench {

/// For each member of o.syscall_members, o.syscall_calls calls at one
/// connection and 64 in flight, counted on the daemon and then on the
/// reference answering the same call; rows into o.syscall_csv. Exit status:
/// 0, 1 when it could not count.
int RunSyscallCount(const Options& o);

}  // namespace bench
