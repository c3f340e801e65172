// Sockets a test sets up for itself: a connected unix pair, and listening
// on a free loopback TCP port; and what a test asks of fds passed through
// them. A failing call fails the test and leaves the fds invalid.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "tests/support/scm_rights.h"
#include "util/unique_fd.h"

namespace testing_support {

/// Both ends of a unix stream socketpair; `flags` adds to SOCK_CLOEXEC
/// (SOCK_NONBLOCK, say).
inline std::pair<util::UniqueFd, util::UniqueFd> UnixSocketPair(int flags = 0) {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0, fds) != 0) {
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
  }
  return {util::UniqueFd(fds[0]), util::UniqueFd(fds[1])};
}

/// Whether fds a and b are open on the same file (as a passed fd is on the
/// file its sender opened).
inline bool SameFile(int a, int b) {
  struct stat sa {
  }, sb{};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

/// A socket listening on a loopback TCP port the kernel chose, and the port.
inline std::pair<util::UniqueFd, int> ListenLoopbackTcp() {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
      ::listen(fd.get(), 4) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    ADD_FAILURE() << "listen on loopback: " << std::strerror(errno);
  }
  return {std::move(fd), ntohs(addr.sin_port)};
}

/// A loopback port where nothing listens: one that was just given back.
inline int ClosedLoopbackPort() { return ListenLoopbackTcp().second; }

}  // namespace testing_support
