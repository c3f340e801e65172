// The system call filter: everything is allowed but what a serving daemon
// never does, which fails with EPERM. A deny-list, so that what the C
// library adds between versions (rseq, clone3, futex_waitv) does not break
// the daemon; and an error, never a kill, so that an unforeseen call fails
// like any other failure.
//
// clone3 takes its flags through a pointer, which a filter cannot read: it
// fails with ENOSYS, on which glibc falls back to clone, whose flags the
// filter checks for new namespaces.
#include <sched.h>
#include <seccomp.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "util/confine/confinement.h"

namespace confine {
namespace {

struct ReleaseFilter {
  void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};
using Filter = std::unique_ptr<void, ReleaseFilter>;

// What a sanitizer's runtime needs to report: opening its log and the
// binary, running a symbolizer, and (LeakSanitizer, at exit) ptrace. Under
// one these stay allowed (see kUnderSanitizer).
constexpr const char* kReportingNeeds[] = {
    "open", "openat", "openat2", "creat", "open_by_handle_at", "execve", "execveat", "ptrace"};
constexpr const char* kNeverNeeded[] = {
    // Other processes' memory and fds.
    "process_vm_readv", "process_vm_writev", "pidfd_getfd",
    // New sockets and connections.
    "socket", "socketpair", "connect", "bind", "listen", "accept", "accept4",
    // New namespaces.
    "unshare", "setns",
    // Mounts, old and new interface.
    "mount", "umount", "umount2", "pivot_root", "chroot", "fsopen", "fsconfig", "fsmount", "fspick",
    "open_tree", "move_mount", "mount_setattr",
    // Keyrings.
    "add_key", "request_key", "keyctl",
    // bpf and perf.
    "bpf", "perf_event_open",
    // io_uring can open files and sockets without the calls above.
    "io_uring_setup", "io_uring_enter", "io_uring_register"};

constexpr std::uint64_t kNamespaceFlags[] = {CLONE_NEWNS,  CLONE_NEWCGROUP, CLONE_NEWUTS,
                                             CLONE_NEWIPC, CLONE_NEWUSER,   CLONE_NEWPID,
                                             CLONE_NEWNET};
// clone's flags are its first argument, but its second on s390.
#if defined(__s390__)
constexpr unsigned kCloneFlagsArg = 1;
#else
constexpr unsigned kCloneFlagsArg = 0;
#endif

// A name this architecture lacks (umount on x86-64, say) cannot be called
// either, so it needs no rule: libseccomp refuses the rule, and that is all.
void Refuse(scmp_filter_ctx ctx, const char* name, int error = EPERM) {
  const int nr = seccomp_syscall_resolve_name(name);
  if (nr == __NR_SCMP_ERROR) return;
  seccomp_rule_add(ctx, SCMP_ACT_ERRNO(static_cast<std::uint32_t>(error)), nr, 0);
}

}  // namespace

bool InstallSeccompFilter() {
  Filter filter(seccomp_init(SCMP_ACT_ALLOW));
  scmp_filter_ctx ctx = filter.get();
  if (ctx == nullptr) return false;
  // A call of another architecture's table (int 0x80 from x86-64, say)
  // fails rather than killing, as everything else refused here.
  if (seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(ENOSYS)) != 0) return false;
  for (const char* name : kNeverNeeded) Refuse(ctx, name);
  if (!kUnderSanitizer) {
    for (const char* name : kReportingNeeds) Refuse(ctx, name);
  }
  Refuse(ctx, "clone3", ENOSYS);
  for (std::uint64_t flag : kNamespaceFlags) {
    const scmp_arg_cmp has_flag = {kCloneFlagsArg, SCMP_CMP_MASKED_EQ, flag, flag};
    if (seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1, &has_flag) != 0)
      return false;
  }
  return seccomp_load(ctx) == 0;
}

}  // namespace confine
