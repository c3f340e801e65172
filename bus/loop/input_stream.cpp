#include "bus/loop/input_stream.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <span>

#include "bus/wire/header.h"
#include "bus/wire/limits.h"

namespace bus::loop {
namespace {

// A message at least this large is read into room of its own.
constexpr std::size_t kLargeFrame = wire::Buffer::kOwnPagesBytes;
// Read-ahead kept across idle periods.
constexpr std::size_t kIdleCapacity = std::size_t{256} << 10;

// One recvmsg into iov, with room for control messages when control is
// given; an interrupted call is made again. Sets err to errno.
ssize_t Receive(int fd, iovec iov, std::span<char> control, int flags, msghdr& msg, int& err) {
  msg = msghdr{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.empty() ? nullptr : control.data();
  msg.msg_controllen = control.size();
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, flags);
  } while (n < 0 && errno == EINTR);
  err = errno;
  msg.msg_iov = nullptr;  // iov is gone with this call
  msg.msg_iovlen = 0;
  return n;
}

InputStream::ReadStatus StatusOf(ssize_t n, int err) {
  if (n > 0) return InputStream::ReadStatus::kData;
  if (n == 0) return InputStream::ReadStatus::kClosed;
  if (err == EAGAIN || err == EWOULDBLOCK) return InputStream::ReadStatus::kWouldBlock;
  return InputStream::ReadStatus::kError;
}

}  // namespace

std::size_t InputStream::PrepareRead(std::size_t max_bytes) {
  const std::size_t have = buffer_.size() - consumed_;
  if (have >= wire::kFixedHeaderBytes) {
    auto frame = wire::FrameLength(buffer_.bytes().subspan(consumed_));
    if (frame.ok() && frame->has_value() && **frame > have && **frame >= kLargeFrame) {
      // Read exactly up to the end of this message, into room made for it.
      Compact();
      const std::size_t total = **frame;
      buffer_.reserve(total);
      return std::min(total - buffer_.size(), max_bytes);
    }
  }
  buffer_.reserve(buffer_.size() + max_bytes);
  return max_bytes;
}

InputStream::ReadStatus InputStream::Discard(std::size_t max_bytes, int flags) {
  std::uint8_t scratch[4096];
  const std::size_t want = std::min({discard_, max_bytes, sizeof scratch});
  msghdr msg;
  int err;
  // No room for fds: the kernel closes any that come with these bytes.
  const ssize_t n = Receive(fd_, iovec{scratch, want}, {}, flags, msg, err);
  if (n > 0) {
    discard_ -= static_cast<std::size_t>(n);
    last_read_full_ = discard_ > 0;
  }
  return StatusOf(n, err);
}

InputStream::ReadStatus InputStream::ReadOnce(std::size_t max_bytes) {
  const int flags = MSG_CMSG_CLOEXEC | MSG_DONTWAIT;
  if (discard_ > 0) return Discard(max_bytes, flags);
  std::size_t want;
  try {
    want = PrepareRead(max_bytes);
  } catch (const std::bad_alloc&) {
    // No room for the message being read: skip it whole (what came of it
    // so far, and the rest as it arrives), and go on with the next.
    Compact();
    auto frame = wire::FrameLength(buffer_.bytes());
    if (!frame.ok() || !frame->has_value()) throw;
    discard_ = **frame - buffer_.size();
    buffer_.Release();
    // Only this message's fds can have come yet.
    fds_.clear();
    ++discarded_;
    ++taken_;
    return Discard(max_bytes, flags);
  }
  std::uint8_t* dst = buffer_.Spare(want);
  // Room for the most fds one message can bring: the kernel never merges
  // the fds of two sends into one read.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * wire::kMaxFdsPerMessage)];
  msghdr msg;
  int err;
  const ssize_t n = Receive(fd_, iovec{dst, want}, control, flags, msg, err);
  if (n > 0) {
    buffer_.Commit(static_cast<std::size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      const unsigned char* data = CMSG_DATA(c);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, data + i * sizeof(int), sizeof fd);
        fds_.emplace_back(fd);
      }
    }
  }
  last_read_full_ = n > 0 && static_cast<std::size_t>(n) == want;
  return StatusOf(n, err);
}

Result<std::optional<std::span<const std::uint8_t>>> InputStream::Front() {
  using Span = std::span<const std::uint8_t>;
  const std::size_t have = buffer_.size() - consumed_;
  if (have < wire::kFixedHeaderBytes) return std::optional<Span>();
  const Span rest = buffer_.bytes().subspan(consumed_);
  auto frame = wire::FrameLength(rest);
  if (!frame.ok()) return frame.error();
  if (!frame->has_value() || **frame > have) return std::optional<Span>();
  return std::optional<Span>(rest.first(**frame));
}

void InputStream::Consume(std::size_t n) {
  consumed_ += n;
  ++taken_;
}

wire::Buffer InputStream::TakeFront(std::size_t n) {
  if (consumed_ == 0 && buffer_.size() == n) {
    wire::Buffer whole = std::move(buffer_);
    buffer_ = wire::Buffer();
    ++taken_;
    return whole;
  }
  wire::Buffer copy;
  copy.Append(buffer_.data() + consumed_, n);
  consumed_ += n;
  ++taken_;
  return copy;
}

std::optional<std::vector<UnixFd>> InputStream::TakeFds(std::size_t n) {
  if (n == 0) return std::vector<UnixFd>();
  if (n > fds_.size()) return std::nullopt;
  std::vector<UnixFd> taken(std::make_move_iterator(fds_.begin()),
                            std::make_move_iterator(fds_.begin() + static_cast<long>(n)));
  fds_.erase(fds_.begin(), fds_.begin() + static_cast<long>(n));
  return taken;
}

void InputStream::Compact() {
  if (consumed_ == 0) return;
  buffer_.ConsumeFront(consumed_);
  consumed_ = 0;
}

void InputStream::ReleaseIfIdle() {
  if (buffer_.empty() && buffer_.capacity() > kIdleCapacity) buffer_.Release();
}

}  // namespace bus::loop
