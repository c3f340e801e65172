// The daemon's confinement, proven from inside: a child process confines
// itself as the daemon does, then tries what the daemon must no longer do
// and what it goes on doing while it serves, and reports each outcome to
// the test through a pipe.
#include "util/confine/confinement.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <seccomp.h>

#include "tests/support/cases.h"
#include "util/unique_fd.h"

namespace confine {
namespace {

// What the child found: for each check, 0 when the call succeeded, else its
// errno.
using Outcomes = std::map<std::string, int>;

int Errno(bool ok) { return ok ? 0 : (errno == 0 ? -1 : errno); }

// Runs in the child, after ConfineServing: every check, one line each.
void RunChecks(int report, int pair_end, int listener_port_fd, const char* listen_path) {
  auto say = [&](const char* what, int outcome) {
    char line[128];
    const int n = std::snprintf(line, sizeof line, "%s %d\n", what, outcome);
    [[maybe_unused]] ssize_t w = ::write(report, line, static_cast<std::size_t>(n));
  };

  // What the daemon must not do any more.
  say("open an existing file", Errno(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC) >= 0));
  say("openat an existing file",
      Errno(::openat(AT_FDCWD, "/etc/hostname", O_RDONLY | O_CLOEXEC) >= 0));
  say("create a file", Errno(::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600) >= 0 ||
                             ::creat("/tmp/memsecretd-confinement-test", 0600) >= 0));
  say("make a socket", Errno(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) >= 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, listen_path, sizeof addr.sun_path - 1);
  say("connect a socket made before",
      Errno(::connect(listener_port_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) ==
            0));
  // In a grandchild, which inherits the confinement: were exec allowed,
  // it would end the checks here.
  const pid_t runner = ::fork();
  if (runner == 0) {
    char* const argv[] = {const_cast<char*>("true"), nullptr};
    ::execve("/bin/true", argv, environ);
    ::_exit(100 + errno);
  }
  int run_status = 0;
  ::waitpid(runner, &run_status, 0);
  say("execve",
      WIFEXITED(run_status) && WEXITSTATUS(run_status) >= 100 ? WEXITSTATUS(run_status) - 100 : 0);
  char byte = 0;
  iovec local{&byte, 1}, remote{&byte, 1};
  say("process_vm_readv", Errno(::process_vm_readv(::getppid(), &local, 1, &remote, 1, 0) >= 0));
  say("unshare a user namespace", Errno(::unshare(CLONE_NEWUSER) == 0));
  say("unshare a mount namespace", Errno(::unshare(CLONE_NEWNS) == 0));

  // What it goes on doing.
  const char ping = 'p';
  iovec out{const_cast<char*>(&ping), 1};
  msghdr send{};
  send.msg_iov = &out;
  send.msg_iovlen = 1;
  say("sendmsg", Errno(::sendmsg(pair_end, &send, MSG_NOSIGNAL) == 1));
  pollfd p{pair_end, POLLIN, 0};
  say("poll", Errno(::poll(&p, 1, 5000) == 1));
  char in_byte = 0;
  iovec in{&in_byte, 1};
  msghdr receive{};
  receive.msg_iov = &in;
  receive.msg_iovlen = 1;
  say("recvmsg", Errno(::recvmsg(pair_end, &receive, MSG_DONTWAIT) == 1 && in_byte == 'q'));
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* m = ::mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  say("mmap", Errno(m != MAP_FAILED));
  if (m != MAP_FAILED) {
    void* grown = ::mremap(m, 4 * page, 8 * page, MREMAP_MAYMOVE);
    say("mremap", Errno(grown != MAP_FAILED));
    if (grown != MAP_FAILED) m = grown;
    say("mlock", Errno(::mlock(m, page) == 0));
    say("munlock", Errno(::munlock(m, page) == 0));
    say("madvise", Errno(::madvise(m, page, MADV_DONTDUMP) == 0));
    say("munmap", Errno(::munmap(m, 8 * page) == 0));
  }
  const util::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  say("eventfd", Errno(wake.get() >= 0));
  // A thread started after confinement (glibc falls back from clone3 to
  // clone), woken through a condition variable (futex) and an eventfd.
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  bool thread_ran = false;
  try {
    std::thread t([&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return go; });
      const std::uint64_t one = 1;
      thread_ran = ::write(wake.get(), &one, sizeof one) == sizeof one;
    });
    {
      std::lock_guard lock(mu);
      go = true;
    }
    cv.notify_one();
    t.join();
    std::uint64_t count = 0;
    say("start and wake a thread",
        Errno(thread_ran && ::read(wake.get(), &count, sizeof count) == sizeof count &&
              count == 1));
  } catch (const std::exception&) {
    say("start and wake a thread", Errno(false));
  }
  unsigned char random[16];
  say("getrandom", Errno(::getrandom(random, sizeof random, 0) == sizeof random));
  timespec now{};
  say("clock_gettime", Errno(::clock_gettime(CLOCK_MONOTONIC, &now) == 0));
  void* big = std::malloc(std::size_t{1} << 20);
  std::free(big);
  say("malloc and free", Errno(true));
  // Last: were it allowed, the test process would trace this one from here.
  say("ptrace", Errno(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0));
}

class Confinement : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
    ASSERT_EQ(::pipe2(report_, O_CLOEXEC), 0);
    // A listening socket to connect to, so that only the confinement can
    // make the connect fail.
    dir_ = "/tmp/memsecretd-confine-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
    path_ = dir_ + "/listen";
    listener_ = util::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener_.get(), 4), 0);
  }
  void TearDown() override {
    for (int fd : {pair_[0], pair_[1], report_[0], report_[1]}) {
      if (fd >= 0) ::close(fd);
    }
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }

  // Forks a child that confines itself and runs the checks; what it
  // reported, and how ConfineServing went.
  Outcomes Run(confine::Confinement& took, void (*before)() = nullptr) {
    const int unconnected = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(unconnected, 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(report_[0]);
      if (before != nullptr) before();
      const confine::Confinement c = ConfineServing();
      char line[64];
      const int n = std::snprintf(line, sizeof line, "took %d %d %d\n", c.no_new_privs ? 1 : 0,
                                  c.landlock_abi, c.seccomp ? 1 : 0);
      [[maybe_unused]] ssize_t w = ::write(report_[1], line, static_cast<std::size_t>(n));
      RunChecks(report_[1], pair_[1], unconnected, path_.c_str());
      // _exit: no exit handlers (LeakSanitizer's among them) in the child.
      ::_exit(0);
    }
    ::close(unconnected);
    ::close(report_[1]);
    report_[1] = -1;
    // The peer's answer for the child's recvmsg.
    EXPECT_EQ(::write(pair_[0], "q", 1), 1);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(report_[0], buf, sizeof buf)) > 0;) text.append(buf, buf + n);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    Outcomes outcomes;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end - at);
      at = end == std::string::npos ? text.size() : end + 1;
      if (line.rfind("took ", 0) == 0) {
        int nnp = 0, abi = 0, seccomp = 0;
        std::sscanf(line.c_str(), "took %d %d %d", &nnp, &abi, &seccomp);
        took = {nnp == 1, abi, seccomp == 1};
        continue;
      }
      const std::size_t space = line.rfind(' ');
      outcomes[line.substr(0, space)] = std::atoi(line.c_str() + space + 1);
    }
    return outcomes;
  }

  int pair_[2] = {-1, -1};
  int report_[2] = {-1, -1};
  std::string dir_, path_;
  util::UniqueFd listener_;
};

TEST_F(Confinement, RefusesWhatServingNeverDoesAndAllowsWhatItDoes) {
  confine::Confinement took;
  const Outcomes outcomes = Run(took);
  // This kernel has both; the daemon goes on without them elsewhere.
  EXPECT_TRUE(took.no_new_privs);
  EXPECT_GE(took.landlock_abi, 1);
  EXPECT_TRUE(took.seccomp);

  const struct {
    const char* check;
    bool refused;
    // Left allowed under a sanitizer, whose runtime opens, runs a
    // symbolizer and ptraces to report.
    bool for_reports = false;
  } expected[] = {
      {"open an existing file", true, true},
      {"openat an existing file", true, true},
      {"create a file", true, true},
      {"make a socket", true},
      {"connect a socket made before", true},
      {"execve", true, true},
      {"ptrace", true, true},
      {"process_vm_readv", true},
      {"unshare a user namespace", true},
      {"unshare a mount namespace", true},
      {"sendmsg", false},
      {"poll", false},
      {"recvmsg", false},
      {"mmap", false},
      {"mlock", false},
      {"munlock", false},
      {"madvise", false},
      {"mremap", false},
      {"munmap", false},
      {"eventfd", false},
      {"start and wake a thread", false},
      {"getrandom", false},
      {"clock_gettime", false},
      {"malloc and free", false},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.check);
    const auto found = outcomes.find(e.check);
    ASSERT_NE(found, outcomes.end()) << "the child did not report it";
    if (e.for_reports && kUnderSanitizer) continue;
    if (e.refused) {
      EXPECT_TRUE(found->second == EPERM || found->second == EACCES)
          << "errno " << found->second << " (0: it succeeded)";
    } else {
      EXPECT_EQ(found->second, 0) << "errno " << found->second;
    }
  }
}

// A filter loaded before the daemon starts: a systemd unit's
// SystemCallFilter=@system-service kills on seccomp and Landlock's calls
// (unless SystemCallErrorNumber= is set), a container's may refuse them
// with an error, or allow them and have the daemon's filter stack on top.
template <std::uint32_t kAction>
void PriorFilter() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  for (const char* name :
       {"seccomp", "landlock_create_ruleset", "landlock_add_rule", "landlock_restrict_self"}) {
    seccomp_rule_add(ctx, kAction, seccomp_syscall_resolve_name(name), 0);
  }
  if (seccomp_load(ctx) != 0) std::abort();
  seccomp_release(ctx);
}

struct PriorCase {
  const char* name;
  void (*before)();
  bool confined;  // whether Landlock and the daemon's filter take effect
};

class ConfinementUnderAPriorFilter : public Confinement,
                                     public ::testing::WithParamInterface<PriorCase> {};

TEST_P(ConfinementUnderAPriorFilter, ServesOnWhateverTheFilterDoesToItsCalls) {
  confine::Confinement took;
  const Outcomes outcomes = Run(took, GetParam().before);  // the child's status checked there
  EXPECT_TRUE(took.no_new_privs);
  EXPECT_EQ(took.landlock_abi >= 1, GetParam().confined);
  EXPECT_EQ(took.seccomp, GetParam().confined);
  for (const char* check : {"sendmsg", "poll", "recvmsg", "start and wake a thread"}) {
    SCOPED_TRACE(check);
    ASSERT_EQ(outcomes.count(check), 1u);
    EXPECT_EQ(outcomes.at(check), 0);
  }
  EXPECT_EQ(outcomes.at("make a socket") != 0, GetParam().confined);
}

INSTANTIATE_TEST_SUITE_P(
    Filters, ConfinementUnderAPriorFilter,
    ::testing::Values(PriorCase{"KillsTheirCalls", PriorFilter<SCMP_ACT_KILL_PROCESS>, false},
                      PriorCase{"RefusesTheirCalls", PriorFilter<SCMP_ACT_ERRNO(EPERM)>, false},
                      PriorCase{"AllowsTheirCalls", PriorFilter<SCMP_ACT_LOG>, true}),
    testing_support::CaseName<PriorCase>);

}  // namespace
}  // namespace confine
