// Landlock through its three system calls: Debian 12 has no library for
// them, and its kernel headers (6.1) stop at ABI 2, so the rights of later
// ABIs are named here, as the kernel's documentation gives them.
//
// A ruleset that handles every right the kernel's ABI knows and grants
// none: no path can be opened, created, removed, linked or executed, no
// TCP port bound or connected, and no abstract unix socket outside the
// domain reached. What is open already (the bus socket, the eventfd,
// standard output and error) works as before.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "util/confine/confinement.h"

namespace confine {
namespace {

// The system call numbers are the same on every architecture.
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#endif
#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif

constexpr std::uint32_t kCreateRulesetVersion = 1U << 0;

// Filesystem rights: ABI 1 has the first thirteen (execute, write, read,
// read a directory, remove a directory or file, make a character device,
// directory, regular file, socket, fifo, block device, symlink); ABI 2 adds
// refer (link or rename across directories), ABI 3 truncate, ABI 5 ioctl
// on devices.
constexpr std::uint64_t kFsAbi1 = (std::uint64_t{1} << 13) - 1;
constexpr std::uint64_t kFsRefer = std::uint64_t{1} << 13;
constexpr std::uint64_t kFsTruncate = std::uint64_t{1} << 14;
constexpr std::uint64_t kFsIoctlDev = std::uint64_t{1} << 15;
// ABI 4: binding and connecting TCP ports.
constexpr std::uint64_t kNetBindConnectTcp = (std::uint64_t{1} << 0) | (std::uint64_t{1} << 1);
// ABI 6: scoping abstract unix sockets and signals to the domain.
constexpr std::uint64_t kScopeAbstractUnixAndSignal =
    (std::uint64_t{1} << 0) | (std::uint64_t{1} << 1);

// struct landlock_ruleset_attr as of ABI 6; an older kernel takes the
// larger struct as long as the fields it does not know are zero.
struct RulesetAttr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;
};

}  // namespace

int RestrictPathsWithLandlock() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  if (abi < 1) return 0;  // ENOSYS, EOPNOTSUPP (built in, not enabled), or refused
  RulesetAttr attr;
  // Under a sanitizer the runtime opens its log and the binary to report.
  if (!kUnderSanitizer) {
    attr.handled_access_fs = kFsAbi1;
    if (abi >= 2) attr.handled_access_fs |= kFsRefer;
    if (abi >= 3) attr.handled_access_fs |= kFsTruncate;
    if (abi >= 5) attr.handled_access_fs |= kFsIoctlDev;
  }
  if (abi >= 4) attr.handled_access_net = kNetBindConnectTcp;
  if (abi >= 6) attr.scoped = kScopeAbstractUnixAndSignal;
  if (attr.handled_access_fs == 0 && attr.handled_access_net == 0 && attr.scoped == 0) return 0;
  const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0U);
  if (ruleset < 0) return 0;
  // No rules: nothing of what is handled is granted anywhere.
  const bool restricted = ::syscall(SYS_landlock_restrict_self, ruleset, 0U) == 0;
  ::close(static_cast<int>(ruleset));
  return restricted ? static_cast<int>(abi) : 0;
}

}  // namespace confine
