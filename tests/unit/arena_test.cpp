// The locking arena under memory-lock limits. Each case runs in a child
// process with the limit set and, when run as root, CAP_IPC_LOCK dropped
// (it would lift the limit), so the test process keeps its own.
#include "pkg/secret/arena.h"

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace secret {
namespace {

// The sanitizers intercept mlock() and make it succeed without locking
// anything, so what the limit does is seen only in builds without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MEMSECRETD_MLOCK_IS_REAL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MEMSECRETD_MLOCK_IS_REAL 0
#endif
#endif
#ifndef MEMSECRETD_MLOCK_IS_REAL
#define MEMSECRETD_MLOCK_IS_REAL 1
#endif

#if MEMSECRETD_MLOCK_IS_REAL
// Drops CAP_IPC_LOCK from the effective set; false when it cannot.
bool DropIpcLock() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Runs body in a child under a memory-lock limit; body's result is the
// child's exit status (0: as expected).
int UnderLockLimit(rlim_t bytes, int (*body)()) {
  pid_t pid = ::fork();
  if (pid == 0) {
    rlimit limit{bytes, bytes};
    if (::setrlimit(RLIMIT_MEMLOCK, &limit) != 0 || !DropIpcLock()) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST(Arena, ASmallLimitStillLocksTheFirstSecrets) {
  EXPECT_EQ(UnderLockLimit(64 << 10,
                           [] {
                             Arena arena(true);
                             const std::vector<std::uint8_t> secret(32, 0x5a);
                             arena.Store(secret);
                             return arena.locked_bytes() > 0 ? 0 : 1;
                           }),
            0);
}

TEST(Arena, ARefusedLockLeavesLaterChunksFreeToLock) {
  EXPECT_EQ(UnderLockLimit(8 << 20,
                           [] {
                             Arena arena(true);
                             // Larger than the limit: its own mapping, not locked.
                             const std::vector<std::uint8_t> big(16 << 20, 0x5a);
                             arena.Store(big);
                             if (arena.locked_bytes() != 0) return 1;
                             // A small one afterwards is locked all the same.
                             const std::vector<std::uint8_t> small(32, 0x5a);
                             arena.Store(small);
                             return arena.locked_bytes() > 0 ? 0 : 2;
                           }),
            0);
}

#endif  // MEMSECRETD_MLOCK_IS_REAL

TEST(Arena, GrowingChunksWasteLittle) {
  Arena arena(false);
  const std::vector<std::uint8_t> run(100, 0x5a);
  for (int i = 0; i < 100000; ++i) arena.Store(run);
  // 10 MB of runs: a handful of chunks doubling up to 1 MiB, then 1 MiB each.
  EXPECT_LT(arena.mapped_bytes(), std::size_t{12} << 20);
  EXPECT_GE(arena.mapped_bytes(), std::size_t{10'000'000});
}

TEST(Arena, AnAdoptedBlockKeepsItsBytesBesideSharedChunks) {
  // Small runs before and after: they must go on filling the shared chunk,
  // never the adopted one.
  Arena arena(true);
  const std::vector<std::uint8_t> small(100, 0x11);
  const Arena::Ref before = arena.Store(small);
  Arena::Block block(300000, true);
  for (std::size_t i = 0; i < block.size(); ++i) block.data()[i] = static_cast<std::uint8_t>(i);
  const std::size_t mapped = arena.mapped_bytes();
  const Arena::Ref adopted = arena.Adopt(block);
  EXPECT_TRUE(block.empty());
  EXPECT_EQ(arena.mapped_bytes(), mapped + 300000);
  const Arena::Ref after = arena.Store(small);

  const auto got = arena.Get(adopted, 300000);
  bool same = got.size() == 300000;
  for (std::size_t i = 0; same && i < got.size(); ++i) {
    same = got[i] == static_cast<std::uint8_t>(i);
  }
  EXPECT_TRUE(same);
  for (const Arena::Ref& ref : {before, after}) {
    const auto run = arena.Get(ref, small.size());
    EXPECT_TRUE(std::equal(run.begin(), run.end(), small.begin()));
  }
}

}  // namespace
}  // namespace secret
