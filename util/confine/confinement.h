// Giving up, once the daemon serves, what it never needs again: files, new
// sockets, programs, other processes' memory, namespaces, mounts, keyrings,
// bpf and perf. Whoever starts the daemon (scripts/run, dbus-run-session,
// the user unit, a container), it confines itself.
//
// Three layers, each best-effort: no_new_privs (which the other two
// require), Landlock (no path can be opened, created or executed), and a
// seccomp filter that refuses the system calls with an error, never a
// kill. Where the kernel lacks one, the daemon serves without it and says
// nothing: its output lines stay what they are.
//
// All three hold for the calling thread and the threads it starts later,
// not for threads already running: confine before the first thread starts.
// Under a seccomp filter that was there before (a systemd unit's, a
// container's), each step is tried in a child process first, since that
// filter may kill on a call it does not list.
#pragma once

namespace confine {

/// Whether this build runs under ASan or TSan. Their runtimes open their
/// log file and the binary (for symbols) when they report, run a
/// symbolizer, and LeakSanitizer ptraces the process at exit; there the
/// confinement leaves opening, exec and ptrace allowed, so that a fault is
/// still reported.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif
#else
inline constexpr bool kUnderSanitizer = false;
#endif

/// What took effect.
struct Confinement {
  bool no_new_privs = false;
  /// The Landlock ABI version whose rights were handled; 0 for none.
  int landlock_abi = 0;
  bool seccomp = false;
};

/// Confines the calling thread, and the threads it starts from then on.
/// Writes nothing and never fails: what the kernel refuses is left out.
Confinement ConfineServing();

/// The parts alone, for the same reasons best-effort. Landlock and seccomp
/// need no_new_privs first.
bool SetNoNewPrivs();
int RestrictPathsWithLandlock();
bool InstallSeccompFilter();

}  // namespace confine
