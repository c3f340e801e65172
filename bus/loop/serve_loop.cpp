#include "bus/loop/serve_loop.h"

#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>

#include "bus/wire/reader.h"
#include "bus/wire/validate.h"

namespace bus::loop {
namespace {

// One read takes at most this much, and a round reads at most this often
// before it writes again.
constexpr std::size_t kReadBytes = std::size_t{256} << 10;
constexpr int kReadsPerRound = 4;
// After this much traffic through the worker, going idle gives the
// allocator's free memory back to the system.
constexpr std::size_t kTrimAfterBytes = std::size_t{8} << 20;
// How long a round waits for memory after running out.
constexpr int kBackOffMs = 10;
// How often calls waiting for the state lock try it again while the worker
// may hold it: the lock gives no word when it is released.
constexpr int kStateRetryMs = 2;
// After this many reads first in a row found nothing, batches are polled
// for, and one in kTryReadFirstEvery reads first all the same. A bus that
// passes calls on as they come (dbus-daemon) lets a read first find some
// often enough that the misses seldom come so many in a row.
constexpr unsigned kMissesBeforePolling = 4;
constexpr unsigned kTryReadFirstEvery = 16;

}  // namespace

ServeLoop::ServeLoop(int socket, int wake, InputStream& in, OutputQueue& out, Serials& serials,
                     const ObjectTable& table, Quotas& quotas, const std::atomic<bool>& stop)
    : socket_(socket),
      wake_(wake),
      in_(in),
      out_(out),
      serials_(serials),
      stop_(stop),
      worker_(table, serials, wake),
      scheduler_(table, serials, out, quotas),
      may_take_([this](const wire::Header& h, std::uint64_t length) {
        return scheduler_.RefusalOfLarge(h, length);
      }) {}

void ServeLoop::Run(HeldCalls held) {
  for (HeldCall& h : held) scheduler_.TakeHeldCall(std::move(h.call), std::move(h.charge));
  held.clear();
  if (!Guarded([this] { return TakeInput(); })) return;
  while (!stop_.load(std::memory_order_relaxed)) {
    if (!Guarded([this] { return Round(); })) return;
  }
}

template <class Step>
bool ServeLoop::Guarded(Step&& step) {
  try {
    return step();
  } catch (...) {
    // Out of memory in the loop itself (each call's own failures are
    // answered where it is taken): nothing is lost that was taken; wait a
    // moment for memory, then go on.
    backing_off_ = true;
    return true;
  }
}

bool ServeLoop::Round() {
  CollectWorkerResults();
  scheduler_.RetryStateWaiters();
  SubmitNextJob();
  if (!WriteReplies()) return false;
  GiveBackIdleMemory();
  if (input_left_ && scheduler_.MayTakeRead()) {
    // Room was made for calls read earlier: they go first, before any
    // more is read, and what they start is given out next round.
    return TakeInput();
  }
  // Several calls came together last time: more is likely waiting, and a
  // read that finds it saves the poll (and its wake-up). One at a time (a
  // caller waiting for each reply), the read would find nothing: poll.
  bool read_first = came_together_ && !backing_off_ && scheduler_.MayRead(in_.fds_held());
  const bool gather = read_first && gathering_.Now(Gathering::Clock::now());
  if (gather) {
    Gather();
  } else if (read_first && read_first_misses_ >= kMissesBeforePolling) {
    // Reads first found nothing lately: this bus hands over a whole batch
    // at once (dbus-broker does), and the read would cost a call per batch.
    // Every so often one is tried all the same, in case that changed.
    read_first = ++batches_since_try_ % kTryReadFirstEvery == 0;
  }
  if (!read_first) {
    switch (Wait()) {
      case Woken::kNothingToRead:
        return true;
      case Woken::kFailed:
        return false;
      case Woken::kInput:
        break;
    }
  }
  const std::uint64_t taken_before = messages_taken_;
  pipelined_ = false;
  for (std::string& sender : recent_senders_) sender.clear();
  const Read read = ReadRound();
  gathering_.Took(Gathering::Clock::now(), messages_taken_ - taken_before, pipelined_);
  if (read_first && !gather) {
    read_first_misses_ =
        read == Read::kNothing ? std::min(read_first_misses_ + 1, kMissesBeforePolling) : 0;
  }
  switch (read) {
    case Read::kData:
      came_together_ = messages_taken_ - taken_before > 1;
      return true;
    case Read::kNothing:
      came_together_ = false;
      return true;
    case Read::kOver:
      return false;
  }
  return true;
}

void ServeLoop::CollectWorkerResults() {
  while (std::optional<Done> done = worker_.TakeDone()) {
    since_trim_ += done->call_bytes + done->reply.size();
    scheduler_.Finished(std::move(*done));
  }
}

void ServeLoop::SubmitNextJob() {
  if (!worker_.idle()) return;
  if (std::optional<Job> job = scheduler_.NextJob()) worker_.Submit(std::move(*job));
}

bool ServeLoop::WriteReplies() {
  return out_.empty() || out_.Write() != OutputQueue::WriteStatus::kError;
}

void ServeLoop::GiveBackIdleMemory() {
  if (!out_.empty() || !scheduler_.idle() || !worker_.idle()) return;
  in_.ReleaseIfIdle();
  out_.ReleaseIfIdle();
  if (since_trim_ >= kTrimAfterBytes) {
    // Freed buffers of a burst otherwise stay in the allocator's heaps.
    ::malloc_trim(0);
    since_trim_ = 0;
  }
}

ServeLoop::Woken ServeLoop::Wait() {
  const bool may_read = scheduler_.MayRead(in_.fds_held());
  pollfd p[2] = {
      {socket_, static_cast<short>((may_read ? POLLIN : 0) | (out_.empty() ? 0 : POLLOUT)), 0},
      {wake_, POLLIN, 0},
  };
  const int timeout = std::exchange(backing_off_, false) ? kBackOffMs
                      : scheduler_.awaits_state()        ? kStateRetryMs
                                                         : -1;
  const int ready = ::poll(p, 2, timeout);
  if (ready < 0) return errno == EINTR ? Woken::kNothingToRead : Woken::kFailed;
  if (p[1].revents & POLLIN) {
    std::uint64_t count;
    [[maybe_unused]] ssize_t r = ::read(wake_, &count, sizeof count);
  }
  // A hang-up is reported whatever was asked for: read to find the end.
  return (p[0].revents & (POLLIN | POLLHUP | POLLERR)) ? Woken::kInput : Woken::kNothingToRead;
}

void ServeLoop::Gather() {
  // Only the worker's word ends the wait early: what it finished is given
  // out without delay.
  pollfd p{wake_, POLLIN, 0};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(gathering_.wait()).count();
  const timespec gather{0, static_cast<long>(ns)};
  if (::ppoll(&p, 1, &gather, nullptr) > 0) {
    std::uint64_t count;
    [[maybe_unused]] ssize_t r = ::read(wake_, &count, sizeof count);
  }
}

ServeLoop::Read ServeLoop::ReadRound() {
  Read result = Read::kNothing;
  for (int i = 0; i < kReadsPerRound; ++i) {
    if (i > 0 && !scheduler_.MayRead(in_.fds_held())) break;
    switch (in_.ReadOnce(kReadBytes)) {
      case InputStream::ReadStatus::kData:
        result = Read::kData;
        if (!TakeInput()) return Read::kOver;
        if (!in_.last_read_was_full()) return result;
        break;
      case InputStream::ReadStatus::kWouldBlock:
        return result;
      case InputStream::ReadStatus::kClosed:
      case InputStream::ReadStatus::kError:
        return Read::kOver;
    }
  }
  return result;
}

bool ServeLoop::TakeInput() {
  input_left_ = false;
  for (;;) {
    if (!scheduler_.MayTakeRead()) {
      // The budgets are full: the rest of what was read waits in the input
      // (at most a read round's worth) instead of growing what is held.
      input_left_ = in_.buffered_bytes() > 0;
      break;
    }
    auto next = NextMessage(in_, out_.batch(), serials_, may_take_);
    if (next.failed()) {
      std::fprintf(stderr, "dbus: closing the bus connection: %s\n", next.error().message.c_str());
      return false;
    }
    if (next.not_yet()) break;
    Take(*next);
  }
  in_.Compact();
  return true;
}

void ServeLoop::Take(const Incoming& incoming) {
  ++messages_taken_;
  // Consumed once, however it goes.
  FrontMessage message(in_, incoming.bytes, incoming.header);
  const wire::Header& h = message.header();
  if (h.type != wire::MessageType::kMethodCall) {
    (void)in_.TakeFds(h.unix_fds);  // closed: no signal or reply of ours carries fds
    if (h.type == wire::MessageType::kSignal) OnSignal(h, message.bytes());
    return;
  }
  // Two calls of one sender in one read: it did not wait for the first
  // reply. The senders of the last few calls are enough to see it even
  // when several such callers' calls come interleaved.
  if (!pipelined_ && !h.sender.empty()) {
    pipelined_ = std::find(recent_senders_.begin(), recent_senders_.end(), h.sender) !=
                 recent_senders_.end();
    if (!pipelined_) recent_senders_[next_recent_++ % recent_senders_.size()].assign(h.sender);
  }
  std::optional<std::vector<UnixFd>> fds = in_.TakeFds(h.unix_fds);
  if (!fds) {
    (void)AnswerError(h, BusError::InvalidArgs(), out_.batch(), serials_);
    return;
  }
  scheduler_.TakeCall(std::move(message), std::move(*fds));
}

void ServeLoop::OnSignal(const wire::Header& h, std::span<const std::uint8_t> message) {
  // Only the bus itself can send as "org.freedesktop.DBus".
  if (h.sender != kBusName || h.interface != kBusName || h.member != "NameOwnerChanged" ||
      h.signature != "sss") {
    return;
  }
  if (!wire::ValidateBody(message, h.body_offset, h.body_length, h.signature, h.endian, 0).ok()) {
    return;
  }
  wire::Reader r(message, h.body_offset, h.endian);
  const std::string_view name = r.String();
  r.String();
  const std::string_view new_owner = r.String();
  if (new_owner.empty() && name.starts_with(':')) scheduler_.SenderGone(name);
}

}  // namespace bus::loop
