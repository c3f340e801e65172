// Unix fds passed with socket messages (SCM_RIGHTS), for the tests' own
// senders and receivers. Needs no test framework: the raw client, which the
// benchmark links too, uses it.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace testing_support {

/// The most fds the kernel passes with one message.
inline constexpr std::size_t kMaxPassedFds = 253;

/// One sendmsg of n bytes from p with fds (at most kMaxPassedFds) attached;
/// what sendmsg returns. flags add to MSG_NOSIGNAL.
inline ssize_t SendWithFds(int fd, const std::uint8_t* p, std::size_t n, std::span<const int> fds,
                           int flags = 0) {
  iovec iov{const_cast<std::uint8_t*>(p), n};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedFds)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!fds.empty()) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  return ::sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
}

/// Calls take(fd) for each fd that the received msg brought, in order; the
/// fds are take's to own.
template <class Take>
void ForEachPassedFd(msghdr& msg, Take&& take) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      take(fd);
    }
  }
}

}  // namespace testing_support
