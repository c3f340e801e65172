#include "bus/loop/input_stream.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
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
    if (frame.ready() && *frame > have && *frame >= kLargeFrame &&
        taken_rest_of_ == base_ + consumed_) {
      // Read exactly up to the end of this message, into room made for it.
      Compact();
      const std::size_t total = *frame;
      buffer_.reserve(total);
      return std::min(total - buffer_.size(), max_bytes);
    }
  }
  buffer_.reserve(buffer_.size() + max_bytes);
  return max_bytes;
}

InputStream::ReadStatus InputStream::Discard(std::size_t max_bytes, int flags) {
  std::array<std::uint8_t, 64 << 10> scratch;
  const std::size_t want = static_cast<std::size_t>(
      std::min<std::uint64_t>(discard_, std::min(max_bytes, scratch.size())));
  msghdr msg;
  int err;
  // No room for fds: the kernel closes any that come with these bytes.
  const ssize_t n = Receive(fd_, iovec{scratch.data(), want}, {}, flags, msg, err);
  // The bytes read past may be a refused call's secret: they must not stay
  // on the stack, which is neither locked nor wiped.
  if (n > 0) ::explicit_bzero(scratch.data(), static_cast<std::size_t>(n));
  if (n > 0) {
    discard_ -= static_cast<std::size_t>(n);
    base_ += static_cast<std::size_t>(n);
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
    // No room for the message being read. Once its header has come, Front
    // shows it as one to refuse, so that its caller hears why; before, it
    // is skipped whole (what came of it so far, and the rest as it
    // arrives), since nobody can be told. Either way the next goes on.
    Compact();
    auto frame = wire::FrameLength(buffer_.bytes());
    if (!frame.ready()) throw;
    const std::optional<std::size_t> header = wire::HeaderLength(buffer_.bytes());
    if (header && *header <= buffer_.size()) {
      no_room_ = true;
      last_read_full_ = true;
      return ReadStatus::kData;
    }
    discard_ = *frame - buffer_.size();
    base_ += buffer_.size();
    buffer_.Release();
    // Only this message's fds can have come yet.
    DropFdBatches(fd_batches_.size());
    ++discarded_;
    return Discard(max_bytes, flags);
  }
  const std::uint64_t begin = base_ + buffer_.size();
  std::uint8_t* dst = buffer_.Spare(want);
  // Room for the most fds one message can bring: the kernel never merges
  // the fds of two sends into one read.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * wire::kMaxFdsPerMessage)];
  msghdr msg;
  int err;
  const ssize_t n = Receive(fd_, iovec{dst, want}, control, flags, msg, err);
  if (n > 0) {
    buffer_.Commit(static_cast<std::size_t>(n));
    FdBatch batch{begin, (msg.msg_flags & MSG_CTRUNC) != 0, {}};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      const unsigned char* data = CMSG_DATA(c);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, data + i * sizeof(int), sizeof fd);
        batch.fds.emplace_back(fd);
      }
    }
    if (batch.cut || !batch.fds.empty()) {
      fds_held_ += batch.fds.size();
      fd_batches_.push_back(std::move(batch));
    }
  }
  last_read_full_ = n > 0 && static_cast<std::size_t>(n) == want;
  return StatusOf(n, err);
}

Result<InputStream::FrontView> InputStream::Front() {
  using Kind = FrontView::Kind;
  const std::size_t have = buffer_.size() - consumed_;
  const std::span<const std::uint8_t> rest = buffer_.bytes().subspan(consumed_);
  auto frame = wire::StreamFrameLength(rest);
  if (frame.failed()) return frame.error();
  if (frame.not_yet()) return FrontView{};
  const std::uint64_t length = *frame;
  if (no_room_) return FrontView{Kind::kNoRoom, rest.first(*wire::HeaderLength(rest)), length};
  if (length <= have) {
    return FrontView{Kind::kMessage, rest.first(static_cast<std::size_t>(length)), length};
  }
  const bool too_long = length > wire::kMaxMessageBytes;
  if (!too_long && (length < kLargeFrame || taken_rest_of_ == base_ + consumed_)) {
    return FrontView{};
  }
  const std::size_t header = *wire::HeaderLength(rest);
  if (header > have) return FrontView{};
  return FrontView{too_long ? Kind::kTooLong : Kind::kLargeHeader, rest.first(header), length};
}

void InputStream::Consume(std::size_t n) { consumed_ += n; }

void InputStream::SkipFront() {
  const std::uint64_t length = *wire::StreamFrameLength(buffer_.bytes().subspan(consumed_));
  // What has come of it is at most one read past its header: far less than
  // its length.
  const std::size_t here =
      static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer_.size() - consumed_));
  consumed_ += here;
  discard_ = length - here;
  no_room_ = false;
  ++discarded_;
  Compact();
}

wire::Buffer InputStream::TakeFront(std::size_t n) {
  if (consumed_ == 0 && buffer_.size() == n) {
    wire::Buffer whole = std::move(buffer_);
    buffer_ = wire::Buffer();
    base_ += n;
    return whole;
  }
  wire::Buffer copy;
  copy.Append(buffer_.data() + consumed_, n);
  consumed_ += n;
  return copy;
}

std::optional<std::vector<UnixFd>> InputStream::TakeFds(std::size_t n) {
  const std::uint64_t start = base_ + consumed_;
  // A batch followed by another that came no later than this message's
  // start belonged to an earlier message: it is not this one's to take.
  std::size_t stale = 0;
  while (stale + 1 < fd_batches_.size() && fd_batches_[stale + 1].begin <= start) ++stale;
  DropFdBatches(stale);
  if (n == 0) return std::vector<UnixFd>();
  if (fd_batches_.empty() || fd_batches_.front().begin > start) return std::nullopt;
  FdBatch batch = std::move(fd_batches_.front());
  fd_batches_.pop_front();
  fds_held_ -= batch.fds.size();
  // The batch is this message's, whole: what it does not take is closed.
  if (batch.cut || batch.fds.size() < n) return std::nullopt;
  batch.fds.erase(batch.fds.begin() + static_cast<long>(n), batch.fds.end());
  return std::move(batch.fds);
}

void InputStream::DropFdBatches(std::size_t count) {
  for (; count > 0; --count) {
    fds_held_ -= fd_batches_.front().fds.size();
    fd_batches_.pop_front();
  }
}

void InputStream::Compact() {
  if (consumed_ == 0) return;
  buffer_.ConsumeFront(consumed_);
  base_ += consumed_;
  consumed_ = 0;
}

void InputStream::ReleaseIfIdle() {
  if (buffer_.empty() && buffer_.capacity() > kIdleCapacity) buffer_.Release();
}

}  // namespace bus::loop
