#include "bus/loop/scheduler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <variant>

#include "bus/wire/limits.h"

namespace bus::loop {
namespace {

void Report(const std::string& drop_line) {
  if (!drop_line.empty()) std::fputs(drop_line.c_str(), stderr);
}

}  // namespace

// The state lock, held while a call that needs the state runs on the loop
// beside the worker's call; taken only without waiting.
class StateHold {
 public:
  StateHold() = default;
  StateHold(const StateHold&) = delete;
  StateHold& operator=(const StateHold&) = delete;
  ~StateHold() NO_THREAD_SAFETY_ANALYSIS {
    if (lock_ != nullptr) lock_->unlock();
  }
  bool TryTake(util::RecursiveMutex& lock) NO_THREAD_SAFETY_ANALYSIS {
    // Held past this function, until the destructor: beyond what the
    // analysis follows.
    if (!lock.try_lock()) return false;
    lock_ = &lock;
    return true;
  }

 private:
  util::RecursiveMutex* lock_ = nullptr;
};

std::size_t Budgets::sender_fds() const { return std::max(wire::kMaxFdsPerMessage, fds / 4); }

Scheduler::Scheduler(const ObjectTable& table, Serials& serials, OutputQueue& out, Budgets budgets,
                     Ledger& pending)
    : table_(table), serials_(serials), out_(out), budgets_(budgets), pending_(pending) {}

Scheduler::Took Scheduler::TakeCall(const wire::Header& h, std::span<const std::uint8_t> message,
                                    std::vector<UnixFd> fds, InputStream& in) {
  // Consuming the call is the last step of each path in Take: whatever
  // throws before it leaves the call in the input, and holds nothing.
  try {
    Take(h, message, std::move(fds), in);
    return Took::kConsumed;
  } catch (...) {
    return Took::kLeft;
  }
}

void Scheduler::Take(const wire::Header& h, std::span<const std::uint8_t> message,
                     std::vector<UnixFd> fds, InputStream& in) {
  const auto found = senders_.empty() ? senders_.end() : senders_.find(h.sender);
  const bool must_wait = found != senders_.end();
  const bool heavy = message.size() >= kInlineMessageBytes;
  // While the worker answers a call that may hold the state, a call that
  // needs it waits, in order, instead of the loop waiting on the lock.
  StateHold hold;
  const bool waits_for_state = !must_wait && !heavy && MustWaitForState(h, hold);
  // While the budget is full, a call that may leave results to build waits
  // for room, and those that hold nothing are answered meanwhile.
  const bool waits_for_room = !must_wait && !heavy && !waits_for_state && MustWaitForRoom(h);
  if (!must_wait && !heavy && !waits_for_state && !waits_for_room) {
    Run(h.sender, h, message, fds);
    in.Consume(message.size());
    return;
  }

  const std::string_view sender = h.sender;
  if (!MayTake(sender, message.size(), fds.size())) {
    // Beyond this sender's share: refused, so that one caller cannot fill
    // the budgets everyone shares. Its fds close with the vector.
    const std::size_t at = out_.batch().size();
    Deliver(AnswerError(h, TooMuchWaiting(), out_.batch(), serials_), at, sender);
    in.Consume(message.size());
    return;
  }

  // Everything that can fail happens before the call leaves the input, and
  // is undone if it does: a call is either held or still in the input. Each
  // piece made here is undone by its own destructor.
  const std::size_t n = message.size();
  const std::size_t k = fds.size();
  // Larger than a share, from a sender with nothing held (MayTake): the one
  // large call, its bytes held outside the shared budget.
  const bool large = n > budgets_.sender_bytes();
  Charge charge = pending_.Take(sender, {large ? 0 : n, k});
  Charge large_charge = large ? large_calls_.Take(sender, {n, 0}) : Charge();
  auto [entry, inserted] = senders_.try_emplace(std::string(sender));
  Sender& s = entry->second;
  try {
    // Room is made first; taking the call out of the input comes last, and
    // nothing after it can throw.
    if (must_wait || waits_for_state || waits_for_room) {
      std::deque<std::string>* waiters =
          waits_for_state ? &state_waiters_ : (waits_for_room ? &room_waiters_ : nullptr);
      if (waiters != nullptr) waiters->push_back(entry->first);
      try {
        s.waiting.emplace_back();
        try {
          s.waiting.back().call = ReceivedCall::TakeFront(in, message, h, std::move(fds));
        } catch (...) {
          s.waiting.pop_back();
          throw;
        }
      } catch (...) {
        if (waiters != nullptr) waiters->pop_back();
        throw;
      }
      s.waiting.back().charge = std::move(charge);
      if (waits_for_state) s.awaits_state = true;
      if (waits_for_room) s.awaits_room = true;
    } else {
      const bool shares_state = SharesState(h);
      jobs_.emplace_back();
      try {
        jobs_.back().job.sender = entry->first;
        jobs_.back().job.call = ReceivedCall::TakeFront(in, message, h, std::move(fds));
      } catch (...) {
        jobs_.pop_back();
        throw;
      }
      QueuedJob& queued = jobs_.back();
      queued.job.shares_state = shares_state;
      queued.charge = std::move(charge);
      queued.large = std::move(large_charge);
      s.busy = true;
    }
  } catch (...) {
    if (inserted) senders_.erase(entry);
    throw;
  }
}

bool Scheduler::SharesState(const wire::Header& h) const {
  return table_.SharesState(h.path, h.interface, h.member, h.signature);
}

bool Scheduler::MustWaitForState(const wire::Header& h, StateHold& hold) const {
  if (!worker_shares_state_ || !SharesState(h)) return false;
  // The worker's call may be between its uses of the state: then the lock
  // is free, and this call runs now, holding it.
  util::RecursiveMutex* lock = table_.state_lock();
  return lock == nullptr || !hold.TryTake(*lock);
}

bool Scheduler::MayDefer(const wire::Header& h) const {
  const Member* m = table_.MemberRun(h.path, h.interface, h.member, h.signature);
  return m != nullptr && m->may_defer;
}

bool Scheduler::RoomForResults() const {
  // With no job queued or with the worker, nothing else could make room:
  // then there is room whatever the budget holds, so nothing waits for
  // ever.
  return pending_.total().bytes < budgets_.pending_bytes || (jobs_.empty() && !worker_busy_);
}

bool Scheduler::MustWaitForRoom(const wire::Header& h) const {
  return !RoomForResults() && MayDefer(h);
}

bool Scheduler::MayTake(std::string_view sender, std::uint64_t bytes, std::size_t fds) const {
  const Usage held = pending_.of(sender);
  if (held.fds + fds > budgets_.sender_fds()) return false;
  if (held.bytes + bytes <= budgets_.sender_bytes()) return true;
  const bool holds_nothing = held == Usage{} && !senders_.contains(sender);
  return holds_nothing && large_calls_.holders() == 0;
}

BusError Scheduler::TooMuchWaiting() {
  return BusError{errors::kLimitsExceeded, "too much of this caller's work is waiting"};
}

void Scheduler::TakeHeldCall(ReceivedCall call, Charge charge) {
  const std::string sender(call.header.sender);
  Sender& s = senders_[sender];
  s.waiting.push_back(Waiting{std::move(call), std::move(charge)});
  if (!s.busy) RunWaiting(sender);
}

void Scheduler::Run(std::string_view sender, const wire::Header& h,
                    std::span<const std::uint8_t> message, std::span<const UnixFd> fds) {
  const std::size_t at = out_.batch().size();
  Answer a = AnswerReceivedCall(table_, h, message, fds, out_.batch(), serials_, true);
  if (!senders_.empty()) {
    auto it = senders_.find(sender);
    if (it != senders_.end() && it->second.gone) {
      // The call has taken effect; its reply has no one to go to.
      wire::Buffer& batch = out_.batch();
      std::memset(batch.data() + at, 0, batch.size() - at);
      batch.Truncate(at);
      return;
    }
  }
  Deliver(std::move(a), at, sender);
}

void Scheduler::Deliver(Answer a, std::size_t at, std::string_view sender) {
  if (auto* replied = std::get_if<Replied>(&a)) {
    out_.AttachFds(at, std::move(replied->fds), sender);
    return;
  }
  if (const auto* dropped = std::get_if<Dropped>(&a)) {
    Report(dropped->line);
    return;
  }
  auto* deferred = std::get_if<Deferred>(&a);
  if (deferred == nullptr) return;  // NoReply
  // What the builder holds until it runs (a search's item numbers) is the
  // caller's, like a call waiting: with many such callers the loop stops
  // reading rather than growing.
  Charge charge = pending_.Take(sender, {deferred->held_bytes, 0});
  auto [entry, inserted] = senders_.try_emplace(std::string(sender));
  try {
    jobs_.push_back(QueuedJob{
        Job{entry->first, std::nullopt, std::move(*deferred), false}, std::move(charge), {}});
  } catch (...) {
    if (inserted) senders_.erase(entry);
    throw;
  }
  entry->second.busy = true;
}

void Scheduler::RunWaiting(const std::string& sender) {
  auto it = senders_.find(sender);
  if (it == senders_.end()) return;
  Sender& s = it->second;
  while (!s.busy && !s.awaits_state && !s.awaits_room && !s.waiting.empty()) {
    Waiting& front = s.waiting.front();
    const wire::Header& h = front.call.header;
    if (s.gone && MayDefer(h)) {
      // Results for a caller that has left: read-only work whose reply no
      // one can receive. Its charge returns with it.
      s.waiting.pop_front();
      continue;
    }
    if (front.call.size() >= kInlineMessageBytes) {
      // Its charge moves with it, from waiting to the worker. What can
      // throw comes before the call leaves its place.
      const bool shares_state = SharesState(h);
      jobs_.emplace_back();
      try {
        jobs_.back().job.sender = sender;
      } catch (...) {
        jobs_.pop_back();
        throw;
      }
      QueuedJob& queued = jobs_.back();
      queued.job.call = std::move(front.call);
      queued.job.shares_state = shares_state;
      queued.charge = std::move(front.charge);
      s.waiting.pop_front();
      s.busy = true;
      break;
    }
    StateHold hold;
    if (MustWaitForState(h, hold)) {
      state_waiters_.push_back(sender);
      s.awaits_state = true;
      break;
    }
    if (MustWaitForRoom(h)) {
      room_waiters_.push_back(sender);
      s.awaits_room = true;
      break;
    }
    Waiting w = std::move(front);
    s.waiting.pop_front();
    w.charge.Release();
    Run(sender, w.call.header, w.call.bytes(), w.call.fds);
  }
  if (!s.busy && s.waiting.empty()) senders_.erase(it);
}

void Scheduler::RunRoomWaiters() {
  while (!room_waiters_.empty() && RoomForResults()) {
    const std::string sender = std::move(room_waiters_.front());
    room_waiters_.pop_front();
    auto it = senders_.find(sender);
    if (it == senders_.end()) continue;
    it->second.awaits_room = false;
    RunWaiting(sender);
  }
}

void Scheduler::RunStateWaiters() {
  std::deque<std::string> waiters;
  waiters.swap(state_waiters_);
  for (const std::string& sender : waiters) {
    auto it = senders_.find(sender);
    if (it == senders_.end()) continue;
    it->second.awaits_state = false;
    RunWaiting(sender);
  }
}

std::optional<Job> Scheduler::NextJob() {
  if (jobs_.empty() || out_.queued_bytes() >= budgets_.reply_bytes) return std::nullopt;
  QueuedJob next = std::move(jobs_.front());
  jobs_.pop_front();
  with_worker_ = std::move(next.charge);
  large_with_worker_ = std::move(next.large);
  worker_shares_state_ = next.job.shares_state;
  worker_busy_ = true;
  return std::move(next.job);
}

void Scheduler::Finished(Done d) {
  // The worker holds nothing now: calls waiting for the state run first,
  // before it is given its next job.
  const bool state_freed = std::exchange(worker_shares_state_, false);
  worker_busy_ = false;
  with_worker_.Release();
  large_with_worker_.Release();
  auto it = senders_.find(d.sender);
  const bool gone = it != senders_.end() && it->second.gone;
  if (it != senders_.end()) it->second.busy = false;
  if (!gone) {
    Report(d.drop_line);
    if (d.reply.size() >= kLargeReplyBytes) {
      out_.PushLarge(std::move(d.reply), std::move(d.fds), d.sender);
    } else if (!d.reply.empty()) {
      const std::size_t at = out_.batch().size();
      out_.batch().Append(d.reply.data(), d.reply.size());
      out_.AttachFds(at, std::move(d.fds), d.sender);
    }
  }
  if (it != senders_.end()) RunWaiting(d.sender);
  if (state_freed) RunStateWaiters();
  RunRoomWaiters();
}

void Scheduler::SenderGone(std::string_view sender) {
  out_.DropFor(std::string(sender));
  auto it = senders_.find(sender);
  if (it == senders_.end()) return;
  Sender& s = it->second;
  // Its calls still take effect, in the order it sent them; only their
  // replies are dropped. A reply body still to be built is read-only work
  // for no one: skipped, and what it held returned with it.
  s.gone = true;
  // Its call waiting for room would only have built results: skipped
  // below (RunWaiting), with every other such call of a caller that left.
  s.awaits_room = false;
  const auto skipped = std::remove_if(jobs_.begin(), jobs_.end(), [&](const QueuedJob& q) {
    return q.job.sender == sender && q.job.deferred;
  });
  if (skipped != jobs_.end()) {
    jobs_.erase(skipped, jobs_.end());
    s.busy = false;
  }
  if (!s.busy) RunWaiting(std::string(sender));
  RunRoomWaiters();
}

bool Scheduler::MayRead(std::size_t input_fds) const {
  const Usage held = pending_.total();
  return held.bytes < budgets_.pending_bytes + budgets_.overflow_bytes() &&
         out_.queued_bytes() < budgets_.reply_bytes &&
         input_fds + held.fds + out_.fds_held() < budgets_.fds;
}

}  // namespace bus::loop
