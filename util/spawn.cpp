#include "util/spawn.h"

#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): sigemptyset & co., not in <csignal>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace util {
namespace {

// fd itself when it is above the standard descriptors, else a close-on-exec
// copy above them (invalid, with errno set, when none can be made).
UniqueFd AboveStdio(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  const int error = errno;
  fd.reset();
  errno = error;
  return moved;
}

}  // namespace

std::optional<Pipe> MakePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  Pipe pipe{AboveStdio(std::move(read_end)), UniqueFd()};
  if (!pipe.read) return std::nullopt;
  pipe.write = AboveStdio(std::move(write_end));
  if (!pipe.write) return std::nullopt;
  return pipe;
}

SpawnAttributes::SpawnAttributes() {
  posix_spawnattr_init(&attr_);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setsigdefault(&attr_, &all);
  flags_ = static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setflags(&attr_, flags_);
}

void SpawnAttributes::NewProcessGroup() {
  posix_spawnattr_setpgroup(&attr_, 0);
  flags_ = static_cast<short>(flags_ | POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setflags(&attr_, flags_);
}

}  // namespace util
