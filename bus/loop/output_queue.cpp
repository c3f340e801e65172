#include "bus/loop/output_queue.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "bus/wire/limits.h"

namespace bus::loop {
namespace {

constexpr std::size_t kIdleCapacity = std::size_t{256} << 10;
// Bytes one sendmsg offers the kernel at most; the socket takes less anyway.
constexpr std::size_t kMaxWrite = std::size_t{4} << 20;

}  // namespace

void OutputQueue::AttachFds(std::size_t message_start, std::vector<UnixFd> fds,
                            std::string_view sender) {
  if (fds.empty()) return;
  Charge charge = charges_.Take(sender, {0, fds.size()});
  open_.marks.push_back(FdMark{message_start, std::move(fds), std::move(charge)});
}

void OutputQueue::PushLarge(wire::Buffer message, std::vector<UnixFd> fds, std::string sender) {
  Chunk c;
  c.charge = charges_.Take(sender, {message.size(), 0});
  if (!fds.empty()) {
    Charge charge = charges_.Take(sender, {0, fds.size()});
    c.marks.push_back(FdMark{0, std::move(fds), std::move(charge)});
  }
  c.bytes = std::move(message);
  c.sender = std::move(sender);
  large_.push_back(std::move(c));
}

void OutputQueue::DropFor(const std::string& sender) {
  for (auto it = large_.begin(); it != large_.end();) {
    if (it->sender != sender) {
      ++it;
      continue;
    }
    it = large_.erase(it);
  }
}

std::size_t OutputQueue::queued_bytes() const {
  std::size_t n = open_.bytes.size() + charges_.total().bytes;
  if (writing_) n += current_.bytes.size() - current_.written;
  return n;
}

bool OutputQueue::Next() {
  const bool small_waiting = !open_.bytes.empty();
  const bool large_waiting = !large_.empty();
  if (!small_waiting && !large_waiting) return false;
  // Small replies first, but a large one gets its turn after each batch.
  if (small_waiting && (!large_waiting || !last_was_small_)) {
    // The written chunk's buffer becomes the next open batch: its capacity
    // is reused rather than allocated again.
    std::swap(current_, open_);
    open_.bytes.Truncate(0);
    open_.marks.clear();
    open_.written = 0;
    current_.written = 0;
    last_was_small_ = true;
  } else {
    current_ = std::move(large_.front());
    large_.pop_front();
    // From here on what is left of it counts as written-to-be.
    current_.charge.Release();
    last_was_small_ = false;
  }
  current_is_large_ = !last_was_small_;
  writing_ = true;
  return true;
}

OutputQueue::WriteStatus OutputQueue::WriteSome(bool& short_write) {
  Chunk& c = current_;
  std::size_t end = c.bytes.size();
  // fds travel with the first byte of their message: a send starting at a
  // mark carries its fds, and no send runs past the next mark.
  const FdMark* attach = nullptr;
  if (!c.marks.empty()) {
    if (c.marks.front().offset == c.written) {
      attach = &c.marks.front();
      if (c.marks.size() > 1) end = c.marks[1].offset;
    } else {
      end = c.marks.front().offset;
    }
  }
  iovec iov{c.bytes.data() + c.written, std::min(end - c.written, kMaxWrite)};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * wire::kMaxFdsPerMessage)];
  if (attach != nullptr) {
    const std::size_t n = attach->fds.size();
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * n);
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int) * n);
    for (std::size_t i = 0; i < n; ++i) {
      const int fd = attach->fds[i].get();
      std::memcpy(CMSG_DATA(cm) + i * sizeof(int), &fd, sizeof fd);
    }
  }
  ssize_t n;
  do {
    n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK ? WriteStatus::kWouldBlock : WriteStatus::kError;
  }
  if (attach != nullptr && n > 0) {
    // The fds went with these bytes; ours can close.
    c.marks.pop_front();
  }
  c.written += static_cast<std::size_t>(n);
  short_write = static_cast<std::size_t>(n) < iov.iov_len;
  return WriteStatus::kDone;
}

OutputQueue::WriteStatus OutputQueue::Write() {
  for (;;) {
    if (!writing_ && !Next()) return WriteStatus::kDone;
    while (current_.written < current_.bytes.size()) {
      bool short_write = false;
      const WriteStatus s = WriteSome(short_write);
      if (s != WriteStatus::kDone) return s;
      // The socket is full: come back when it drains.
      if (short_write) return WriteStatus::kWouldBlock;
    }
    writing_ = false;
    // A large reply's pages go back at once; a batch's buffer is reused.
    if (current_is_large_) current_.bytes.Release();
  }
}

void OutputQueue::ReleaseIfIdle() {
  if (!empty()) return;
  if (open_.bytes.capacity() > kIdleCapacity) open_.bytes.Release();
  if (current_.bytes.capacity() > kIdleCapacity) current_.bytes.Release();
}

}  // namespace bus::loop
