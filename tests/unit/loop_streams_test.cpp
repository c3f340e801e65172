// The event loop's two ends of the socket, on a socketpair: framing what
// arrives in any pieces, fds arriving with their message, and writing
// whatever the socket takes, fds with the first byte of their message.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bus/loop/input_stream.h"
#include "bus/loop/output_queue.h"
#include "bus/wire/header.h"
#include "bus/wire/limits.h"
#include "bus/wire/writer.h"
#include "tests/support/sockets.h"
#include "tests/support/too_long_message.h"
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
  ASSERT_EQ(testing_support::SendWithFds(fd, bytes.data(), bytes.size(), fds),
            static_cast<ssize_t>(bytes.size()));
}

// Reads every whole message available; returns their lengths.
std::vector<std::size_t> Drain(InputStream& in) {
  std::vector<std::size_t> lengths;
  for (;;) {
    auto front = in.Front();
    EXPECT_TRUE(front.ok());
    if (!front.ok() || front->kind != InputStream::FrontView::Kind::kMessage) break;
    lengths.push_back(front->bytes.size());
    in.Consume(front->bytes.size());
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
    if (front->kind == InputStream::FrontView::Kind::kMessage) {
      whole = in.TakeFront(front->bytes.size());
    }
  }
  writer.join();
  EXPECT_TRUE(Bytes(*whole) == big);
  // The read stopped at the large message's end: the next one is still
  // to be read, intact.
  while (in.ReadOnce(1 << 16) == InputStream::ReadStatus::kData) {
  }
  auto front = in.Front();
  ASSERT_TRUE(front.ok() && front->kind == InputStream::FrontView::Kind::kMessage);
  EXPECT_TRUE(std::vector<std::uint8_t>(front->bytes.begin(), front->bytes.end()) == next);
}

// The inode of fd, to tell which pipe an fd received is.
ino_t Inode(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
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
  auto fds = in.TakeFds(2);
  ASSERT_TRUE(fds.has_value());
  EXPECT_EQ(Inode((*fds)[0].get()), Inode(r.get())) << "the first fd is the pipe's read end";
  EXPECT_EQ(Inode((*fds)[1].get()), Inode(w.get()));
  EXPECT_EQ(in.fds_held(), 0u);
}

// The fds that came with one message go to that message or are closed; a
// later message, another caller's, never gets them. First, a message that
// declares more fds than came (as when the kernel cuts them at our limit);
// then one that declares fewer than came; each followed by a message with
// an fd of its own.
TEST(InputStream, NeverHandsOneMessagesFdsToAnother) {
  struct Case {
    const char* name;
    std::size_t sent;
    std::size_t declared;
  };
  for (const Case& c : {Case{"fewer came than declared", 1, 2}, Case{"more came", 2, 1}}) {
    SCOPED_TRACE(c.name);
    Pair p = SocketPair();
    InputStream in(p.ours.get());
    int first[2], second[2];
    ASSERT_EQ(::pipe(first), 0);
    ASSERT_EQ(::pipe(second), 0);
    util::UniqueFd fr(first[0]), fw(first[1]), sr(second[0]), sw(second[1]);
    const std::vector<int> first_fds = {fr.get(), fw.get()};
    SendWithFds(p.theirs.get(), Bytes(Call(1, 4)),
                std::vector<int>(first_fds.begin(), first_fds.begin() + c.sent));
    SendWithFds(p.theirs.get(), Bytes(Call(2, 4)), {sr.get()});
    while (in.ReadOnce(1 << 16) == InputStream::ReadStatus::kData) {
    }

    auto front = in.Front();
    ASSERT_TRUE(front.ok() && front->kind == InputStream::FrontView::Kind::kMessage);
    auto fds = in.TakeFds(c.declared);
    EXPECT_EQ(fds.has_value(), c.declared <= c.sent);
    if (fds) {
      EXPECT_EQ(fds->size(), c.declared);
    }
    in.Consume(front->bytes.size());

    front = in.Front();
    ASSERT_TRUE(front.ok() && front->kind == InputStream::FrontView::Kind::kMessage);
    fds = in.TakeFds(1);
    ASSERT_TRUE(fds.has_value());
    EXPECT_EQ(Inode((*fds)[0].get()), Inode(sr.get())) << "the second message's own pipe";
    EXPECT_EQ(in.fds_held(), 0u) << "nothing of the first message's is kept";
  }
}

// A message longer than a message may be (as a bus can make one by adding
// its SENDER field) is shown by its header, then read past in pieces while
// it comes; the message after it is framed as usual.
TEST(InputStream, ReadsPastAMessageTooLongToTake) {
  Pair p = SocketPair();
  InputStream in(p.ours.get());
  wire::OutgoingHeader h;
  h.serial = 1;
  h.path = "/p";
  h.member = "M";
  h.signature = "ay";
  const wire::Buffer head = testing_support::TooLongMessageHeader(h);
  const std::uint32_t body = wire::kMaxMessageBytes;  // filler
  const std::vector<std::uint8_t> next = Bytes(Call(2, 10));
  std::thread writer([&] {
    int fd = p.theirs.get();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    SendAll(fd, Bytes(head));
    const std::vector<std::uint8_t> filler(1 << 20, 'y');
    for (std::size_t left = body; left > 0; left -= std::min(left, filler.size())) {
      SendAll(fd, std::vector<std::uint8_t>(
                      filler.begin(),
                      filler.begin() + static_cast<long>(std::min(left, filler.size()))));
    }
    SendAll(fd, next);
  });
  bool skipped = false;
  std::optional<std::vector<std::uint8_t>> after;
  while (!after) {
    const InputStream::ReadStatus s = in.ReadOnce(1 << 16);
    ASSERT_NE(s, InputStream::ReadStatus::kClosed);
    ASSERT_NE(s, InputStream::ReadStatus::kError);
    EXPECT_LE(in.buffered_bytes(), std::size_t{1} << 17) << "the long message is not kept";
    auto front = in.Front();
    ASSERT_TRUE(front.ok()) << front.error().message;
    if (front->kind == InputStream::FrontView::Kind::kTooLong) {
      ASSERT_FALSE(skipped);
      auto header = wire::ParseHeaderStart(front->bytes);
      ASSERT_TRUE(header.ok()) << header.error().message;
      EXPECT_EQ(header->serial, 1u);
      EXPECT_EQ(header->member, "M");
      in.SkipFront();
      skipped = true;
    } else if (front->kind == InputStream::FrontView::Kind::kMessage) {
      after.emplace(front->bytes.begin(), front->bytes.end());
    }
  }
  writer.join();
  EXPECT_TRUE(skipped);
  EXPECT_TRUE(*after == next);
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
  out.AttachFds(at, {UnixFd(pipe_fds[0]), UnixFd(pipe_fds[1])}, ":1.1");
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
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const std::vector<std::uint8_t> kept = Bytes(Call(2, 100));
  out.PushLarge(Call(1, 100), {UnixFd(pipe_fds[0]), UnixFd(pipe_fds[1])}, ":1.7");
  out.PushLarge(Call(2, 100), {}, ":1.8");
  EXPECT_EQ(out.charges().of(":1.7"), (Usage{Bytes(Call(1, 100)).size(), 2}));
  out.DropFor(":1.7");
  // What the dropped reply held is given back with it.
  EXPECT_EQ(out.charges().of(":1.7"), Usage{});
  EXPECT_EQ(out.charges().total(), (Usage{kept.size(), 0}));
  EXPECT_TRUE(ReceiveAll(p.theirs.get(), out, nullptr) == kept);
  EXPECT_EQ(out.charges().total(), Usage{});
}

}  // namespace
}  // namespace bus::loop
