#include "bench/startup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "util/unique_fd.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLineTimeoutMs = 10000;

// Reads from fd until a newline; false on end of file, error or timeout.
bool ReadLine(int fd) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kLineTimeoutMs);
  char buf[256];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    if (std::find(buf, buf + got, '\n') != buf + got) return true;
  }
}

// One run: the time to the first line, or nothing when none came.
std::optional<std::int64_t> RunOnce(const std::string& program) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  util::UniqueFd read_end(ends[0]);
  util::UniqueFd write_end(ends[1]);
  const Clock::time_point start = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::dup2(write_end.get(), STDOUT_FILENO);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  write_end.reset();
  bool got_line = ReadLine(read_end.get());
  const Clock::time_point end = Clock::now();
  // The child is not reaped yet, so its pid cannot have been reused.
  ::kill(pid, SIGTERM);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!got_line) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
}

}  // namespace

std::vector<StartupTimes> TimeStartups(const std::vector<std::string>& programs, unsigned runs) {
  std::vector<StartupTimes> out(programs.size());
  for (unsigned run = 0; run < runs; ++run) {
    for (std::size_t p = 0; p < programs.size(); ++p) {
      for (unsigned attempt = 0; attempt < 3; ++attempt) {
        std::optional<std::int64_t> t = RunOnce(programs[p]);
        // Let the bus release whatever name the run held before the next claims it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (t) {
          out[p].ns.push_back(*t);
          break;
        }
        ++out[p].failures;
      }
    }
  }
  for (StartupTimes& t : out) std::sort(t.ns.begin(), t.ns.end());
  return out;
}

}  // namespace bench
