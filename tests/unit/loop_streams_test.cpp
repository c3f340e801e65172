// The event loop's two ends of the socket, on a socketpair: framing what
// arrives in any pieces, fds arriving with their message, and writing
// whatever the socket takes, fds with the first byte of their message.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bus/loop/input_stream.h"
#include "bus/loop/output_queue.h"
#include "bus/wire/header.h"
#include "bus/wire/writer.h"
#include "tests/support/sockets.h"
#include "util/unique_fd.h"

namespace bus::loop {
namespace {

struct Pair {
  util::UniqueFd ours;
  util::UniqueFd theirs;
};

Pair SocketPair() {
  auto [ours, theirs] = testing_support::UnixSocketPair(SOCK_NONBLOCK);
  return {std::move(ours), std::move(theirs)};
}

// A method call carrying one string of `size` bytes.
wire::Buffer Call(std::uint32_t serial, std::size_t size) {
  wire::Buffer b;
  wire::OutgoingHeader h;
  h.serial = serial;
  h.path = "/p";
  h.member = "M";
  h.signature = "s";
  wire::BeginMessage(b, h);
  wire::Writer w(b, 0);
  w.String(std::string(size, 'x'));
  wire::FinishMessage(b, 0);
  return b;
}

std::vector<std::uint8_t> Bytes(const wire::Buffer& b) { return {b.data(), b.data() + b.size()}; }

void SendAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

// Sends bytes with fds attached to the first of them.
void SendWithFds(int fd, const std::vector<std::uint8_t>& bytes, const std::vector<int>& fds) {
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  ASSERT_EQ(::sendmsg(fd, &msg, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Reads every whole message available; returns their lengths.
std::vector<std::size_t> Drain(InputStream& in) {
  std::vector<std::size_t> lengths;
  for (;;) {
    auto front = in.Front();
    EXPECT_TRUE(front.ok());
    if (!front.ok() || !*front) break;
    lengths.push_back((*front)->size());
    in.Consume((*front)->size());
  }
  in.Compact();
  return lengths;
}

TEST(InputStream, FramesMessagesThatArriveOneByteAtATime) {
  Pair p = SocketPair();
  InputStream in(p.ours.get());
  std::vector<std::uint8_t> stream;
  std::vector<std::size_t> want;
  for (std::uint32_t i = 1; i <= 3; ++i) {
    std::vector<std::uint8_t> m = Bytes(Call(i, i * 7));
    want.push_back(m.size());
    stream.insert(stream.end(), m.begin(), m.end());
  }
  std::vector<std::size_t> got;
  for (std::uint8_t byte : stream) {
    SendAll(p.theirs.get(), {byte});
    ASSERT_EQ(in.ReadOnce(1 << 16), InputStream::ReadStatus::kData);
    for (std::size_t n : Drain(in)) got.push_back(n);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(in.buffered_bytes(), 0u);
  EXPECT_EQ(in.ReadOnce(1 << 16), InputStream::ReadStatus::kWouldBlock);
  p.theirs.reset();
  EXPECT_EQ(in.ReadOnce(1 << 16), InputStream::ReadStatus::kClosed);
}

TEST(InputStream, TakesALargeMessageWholeWithoutCopying) {
  Pair p = SocketPair();
  InputStream in(p.ours.get());
  const std::vector<std::uint8_t> big = Bytes(Call(1, 3 << 20));
  const std::vector<std::uint8_t> next = Bytes(Call(2, 10));
  std::thread writer([&] {
    int fd = p.theirs.get();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    SendAll(fd, big);
    SendAll(fd, next);
  });
  std::optional<wire::Buffer> whole;
  while (!whole) {
    InputStream::ReadStatus s = in.ReadOnce(1 << 16);
    ASSERT_NE(s, InputStream::ReadStatus::kClosed);
    ASSERT_NE(s, InputStream::ReadStatus::kError);
    auto front = in.Front();
    ASSERT_TRUE(front.ok());
    if (*front) whole = in.TakeFront((*front)->size());
  }
  writer.join();
  EXPECT_TRUE(Bytes(*whole) == big);
  // The read stopped at the large message's end: the next one is still
  // to be read, intact.
  while (in.ReadOnce(1 << 16) == InputStream::ReadStatus::kData) {
  }
  auto front = in.Front();
  ASSERT_TRUE(front.ok() && *front);
  EXPECT_TRUE(std::vector<std::uint8_t>((*front)->begin(), (*front)->end()) == next);
}

TEST(InputStream, KeepsFdsInArrivalOrderUntilTaken) {
  Pair p = SocketPair();
  InputStream in(p.ours.get());
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  util::UniqueFd r(pipe_fds[0]), w(pipe_fds[1]);
  SendWithFds(p.theirs.get(), Bytes(Call(1, 4)), {r.get(), w.get()});
  ASSERT_EQ(in.ReadOnce(1 << 16), InputStream::ReadStatus::kData);
  EXPECT_EQ(in.fds_held(), 2u);
  EXPECT_FALSE(in.TakeFds(3).has_value());
  auto fds = in.TakeFds(2);
  ASSERT_TRUE(fds.has_value());
  struct stat a {
  }, b{};
  ASSERT_EQ(::fstat((*fds)[0].get(), &a), 0);
  ASSERT_EQ(::fstat(r.get(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino) << "the first fd is the pipe's read end";
  EXPECT_EQ(in.fds_held(), 0u);
}

TEST(InputStream, RefusesAStreamThatIsNotDBus) {
  Pair p = SocketPair();
  InputStream in(p.ours.get());
  SendAll(p.theirs.get(), std::vector<std::uint8_t>(16, 'X'));
  ASSERT_EQ(in.ReadOnce(1 << 16), InputStream::ReadStatus::kData);
  EXPECT_FALSE(in.Front().ok());
}

// Everything the peer receives, read until the queue is empty. fds_seen gets,
// for each read that brought fds, the range of bytes that read returned.
std::vector<std::uint8_t> ReceiveAll(int fd, OutputQueue& out,
                                     std::vector<std::pair<std::size_t, std::size_t>>* fds_seen) {
  std::vector<std::uint8_t> got;
  for (int rounds = 0; rounds < 100000; ++rounds) {
    OutputQueue::WriteStatus s = out.Write();
    EXPECT_NE(s, OutputQueue::WriteStatus::kError);
    std::uint8_t buf[4096];
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n > 0) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int f;
          std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
          ::close(f);
        }
        if (fds_seen) fds_seen->emplace_back(got.size(), got.size() + static_cast<std::size_t>(n));
      }
      got.insert(got.end(), buf, buf + n);
    }
    if (out.empty() && n <= 0) break;
  }
  return got;
}

TEST(OutputQueue, WritesEverythingThroughASlowReaderInOrderOfSmallThenLarge) {
  Pair p = SocketPair();
  // A small send buffer makes every large write partial.
  int size = 4096;
  ::setsockopt(p.ours.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  OutputQueue out(p.ours.get());
  const std::vector<std::uint8_t> large = Bytes(Call(1, 1 << 20));
  const std::vector<std::uint8_t> small1 = Bytes(Call(2, 3));
  const std::vector<std::uint8_t> small2 = Bytes(Call(3, 5));
  out.PushLarge(Call(1, 1 << 20), {}, ":1.1");
  out.batch().Append(small1.data(), small1.size());
  out.batch().Append(small2.data(), small2.size());
  EXPECT_EQ(out.queued_bytes(), large.size() + small1.size() + small2.size());
  std::vector<std::uint8_t> got = ReceiveAll(p.theirs.get(), out, nullptr);
  // The batch of small replies went before the large one, which had not
  // started.
  std::vector<std::uint8_t> want = small1;
  want.insert(want.end(), small2.begin(), small2.end());
  want.insert(want.end(), large.begin(), large.end());
  EXPECT_TRUE(got == want) << got.size() << " bytes against " << want.size();
  EXPECT_TRUE(out.empty());
}

TEST(OutputQueue, SendsFdsWithTheFirstByteOfTheirMessage) {
  Pair p = SocketPair();
  OutputQueue out(p.ours.get());
  const std::vector<std::uint8_t> first = Bytes(Call(1, 3));
  const std::vector<std::uint8_t> second = Bytes(Call(2, 5));
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  out.batch().Append(first.data(), first.size());
  const std::size_t at = out.batch().size();
  out.batch().Append(second.data(), second.size());
  out.AttachFds(at, {UnixFd(pipe_fds[0]), UnixFd(pipe_fds[1])});
  EXPECT_EQ(out.fds_held(), 2u);
  std::vector<std::pair<std::size_t, std::size_t>> seen;
  std::vector<std::uint8_t> got = ReceiveAll(p.theirs.get(), out, &seen);
  EXPECT_EQ(got.size(), first.size() + second.size());
  // One read brought the fds, and it held the second message's first byte:
  // sent with the first message, they would have ended the read before it.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_LE(seen[0].first, first.size());
  EXPECT_GT(seen[0].second, first.size());
  EXPECT_EQ(out.fds_held(), 0u);
}

TEST(OutputQueue, DropsWhatASenderHasQueuedButNotStarted) {
  Pair p = SocketPair();
  OutputQueue out(p.ours.get());
  out.PushLarge(Call(1, 100), {}, ":1.7");
  out.PushLarge(Call(2, 100), {}, ":1.8");
  out.DropFor(":1.7");
  const std::vector<std::uint8_t> kept = Bytes(Call(2, 100));
  EXPECT_TRUE(ReceiveAll(p.theirs.get(), out, nullptr) == kept);
}

}  // namespace
}  // namespace bus::loop
