#include "bus/loop/scheduler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <variant>

namespace bus::loop {
namespace {

void Report(const std::string& drop_line) {
  if (!drop_line.empty()) std::fputs(drop_line.c_str(), stderr);
}

// Undoes the steps of a take made so far unless dismissed: one guard over
// them all. By hand, since GCC 12's library has no std::scope_fail.
template <class F>
class UndoUnlessDone {
 public:
  explicit UndoUnlessDone(F undo) : undo_(std::move(undo)) {}
  UndoUnlessDone(const UndoUnlessDone&) = delete;
  UndoUnlessDone& operator=(const UndoUnlessDone&) = delete;
  ~UndoUnlessDone() {
    if (!done_) undo_();
  }
  void Done() { done_ = true; }

 private:
  F undo_;
  bool done_ = false;
};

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
    if (lock_ != nullptr) return true;
    if (!lock.try_lock()) return false;
    lock_ = &lock;
    return true;
  }

 private:
  util::RecursiveMutex* lock_ = nullptr;
};

Scheduler::Scheduler(const ObjectTable& table, Serials& serials, OutputQueue& out, Quotas& quotas)
    : table_(table), serials_(serials), out_(out), quotas_(quotas) {}

CallFacts Scheduler::FactsOf(const Target& target, const wire::Header& h, std::size_t bytes) const {
  const Member* m = target.Runs(h.signature);
  CallFacts facts;
  facts.heavy = bytes >= kInlineMessageBytes;
  facts.shares_state = m != nullptr && m->shares_state;
  facts.may_defer = m != nullptr && m->may_defer;
  return facts;
}

bool Scheduler::StateHeld(StateHold& hold) const {
  if (!worker_shares_state_) return false;
  // The worker's call may be between its uses of the state: then the lock
  // is free, and the call runs now, holding it.
  util::RecursiveMutex* lock = table_.state_lock();
  return lock == nullptr || !hold.TryTake(*lock);
}

void Scheduler::TakeCall(FrontMessage message, std::vector<UnixFd> fds) {
  try {
    Take(message, fds);
  } catch (...) {
    // Out of memory: the steps taken were undone, and the message is still
    // in the input (consumed as it goes); the caller hears of the failure.
    (void)AnswerError(message.header(), BusError::Failed("internal error"), out_.batch(), serials_);
  }
}

void Scheduler::Take(FrontMessage& message, std::vector<UnixFd>& fds) {
  const wire::Header& h = message.header();
  Target target = table_.Resolve(h.path, h.interface, h.member);
  CallFacts facts = FactsOf(target, h, message.size());
  Situation now;
  const auto found = senders_.empty() ? senders_.end() : senders_.find(h.sender);
  const bool has_work = found != senders_.end();
  if (has_work) {
    now.sender = found->second.state;
    now.sender_has_waiting = !found->second.waiting.empty();
    now.sender_gone = found->second.gone;
  }
  StateHold hold;
  if (facts.shares_state && !facts.heavy && !has_work) now.state_held = StateHeld(hold);
  // Asked only of a call that may have to be held: one that runs at once
  // holds nothing.
  const bool may_wait = has_work || facts.heavy || now.state_held || facts.may_defer;
  const std::optional<BusError> refusal =
      may_wait ? quotas_.RefusalToHold(h.sender, message.size(), fds.size(), has_work)
               : std::nullopt;
  now.may_hold = !refusal;
  Placement p = Place(facts, now);

  std::size_t room_needed = 0;
  if (p == Placement::kRun) {
    const std::size_t at = out_.batch().size();
    Answer a = Run(target, h, message.bytes(), fds);
    auto* results = std::get_if<Deferred>(&a);
    if (results == nullptr) {
      Deliver(std::move(a), at, h.sender);
      std::move(message).Consume();
      return;
    }
    // Its results decide, not its member: in turn behind the calls waiting
    // for room already.
    facts.left_results = true;
    now.room =
        room_waiters_.empty() && quotas_.RoomForResults(results->held_bytes, NothingElseHeld());
    p = Place(facts, now);
    if (p == Placement::kToWorker) {
      QueueResults(std::move(*results), h.sender);
      std::move(message).Consume();
      return;
    }
    // Dropped while it waits, and built again when it runs.
    room_needed = results->held_bytes;
  }
  if (p == Placement::kRefuse) {
    // Its fds close with the vector.
    const std::size_t at = out_.batch().size();
    Deliver(AnswerError(h, *refusal, out_.batch(), serials_), at, h.sender);
    std::move(message).Consume();
    return;
  }
  Hold(message, std::move(target), facts, fds, p, room_needed);
}

void Scheduler::Hold(FrontMessage& message, Target target, const CallFacts& facts,
                     std::vector<UnixFd>& fds, Placement p, std::size_t room_needed) {
  const std::string_view sender = message.header().sender;
  const bool is_job = p == Placement::kToWorker;
  std::deque<std::string>* list = p == Placement::kAwaitState  ? &state_waiters_
                                  : p == Placement::kAwaitRoom ? &room_waiters_
                                                               : nullptr;
  // Every step that can fail comes first, the message leaving the input
  // last; should one fail, the guard undoes those before it.
  CallCharge charge = quotas_.ChargeCall(sender, message.size(), fds.size());
  auto [entry, inserted] = senders_.try_emplace(std::string(sender));
  Sender& s = entry->second;
  bool placed = false;
  bool listed = false;
  UndoUnlessDone undo([&, entry = entry, inserted = inserted] {
    if (listed) list->pop_back();
    if (placed && is_job) jobs_.pop_back();
    if (placed && !is_job) s.waiting.pop_back();
    if (inserted) senders_.erase(entry);
  });
  if (is_job) {
    jobs_.emplace_back();
    placed = true;
    jobs_.back().job.sender = entry->first;
  } else {
    s.waiting.emplace_back();
    placed = true;
  }
  if (list != nullptr) {
    list->push_back(entry->first);
    listed = true;
  }
  ReceivedCall call = std::move(message).TakeOut(std::move(target), std::move(fds));
  undo.Done();

  if (is_job) {
    QueuedJob& queued = jobs_.back();
    queued.job.call = std::move(call);
    queued.job.shares_state = facts.shares_state;
    queued.charge = std::move(charge);
    s.state = SenderState::kWithWorker;
    return;
  }
  s.waiting.back() = Waiting{std::move(call), std::move(charge)};
  if (p == Placement::kAwaitState) s.state = SenderState::kAwaitsState;
  if (p == Placement::kAwaitRoom) {
    s.state = SenderState::kAwaitsRoom;
    s.room_needed = room_needed;
  }
}

std::optional<BusError> Scheduler::RefusalOfLarge(const wire::Header& h,
                                                  std::uint64_t length) const {
  return quotas_.RefusalToHold(h.sender, length, h.unix_fds, senders_.contains(h.sender));
}

void Scheduler::TakeHeldCall(ReceivedCall call, CallCharge charge) {
  // Held before the table was known: resolved now, once.
  call.target = table_.Resolve(call.header.path, call.header.interface, call.header.member);
  auto [it, inserted] = senders_.try_emplace(std::string(call.header.sender));
  it->second.waiting.push_back(Waiting{std::move(call), std::move(charge)});
  if (it->second.state == SenderState::kFree) RunWaiting(it);
}

Answer Scheduler::Run(const Target& target, const wire::Header& h,
                      std::span<const std::uint8_t> message, std::span<const UnixFd> fds) {
  return AnswerReceivedCall(table_, target, h, message, fds, out_.batch(), serials_, true);
}

void Scheduler::Deliver(Answer a, std::size_t at, std::string_view sender) {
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
  if (auto* replied = std::get_if<Replied>(&a)) {
    out_.AttachFds(at, std::move(replied->fds), sender);
    return;
  }
  if (const auto* dropped = std::get_if<Dropped>(&a)) Report(dropped->line);
}

void Scheduler::QueueResults(Deferred results, std::string_view sender) {
  // What the builder holds until it runs (a search's item numbers) is the
  // caller's, like a call waiting.
  Charge charge = quotas_.ChargeResults(sender, results.held_bytes);
  auto [entry, inserted] = senders_.try_emplace(std::string(sender));
  UndoUnlessDone undo([&, entry = entry, inserted = inserted] {
    if (inserted) senders_.erase(entry);
  });
  jobs_.push_back(QueuedJob{Job{entry->first, std::nullopt, std::move(results), false},
                            CallCharge{std::move(charge), {}}});
  undo.Done();
  entry->second.state = SenderState::kWithWorker;
}

void Scheduler::RunWaiting(Senders::iterator it, bool first_in_line) {
  const std::string& sender = it->first;
  Sender& s = it->second;
  while (s.state == SenderState::kFree && !s.waiting.empty()) {
    Waiting& front = s.waiting.front();
    const ReceivedCall& call = front.call;
    CallFacts facts = FactsOf(call.target, call.header, call.size());
    Situation now;
    now.fresh = false;
    now.sender_gone = s.gone;
    StateHold hold;
    if (facts.shares_state && !facts.heavy) now.state_held = StateHeld(hold);
    Placement p = Place(facts, now);
    std::optional<Deferred> results;
    if (p == Placement::kRun) {
      const std::size_t at = out_.batch().size();
      Answer a = Run(call.target, call.header, call.bytes(), call.fds);
      auto* left = std::get_if<Deferred>(&a);
      if (left == nullptr) {
        Deliver(std::move(a), at, sender);
        s.waiting.pop_front();
        continue;
      }
      facts.left_results = true;
      now.room = (first_in_line || room_waiters_.empty()) &&
                 quotas_.RoomForResults(left->held_bytes, NothingElseHeld());
      p = Place(facts, now);
      s.room_needed = left->held_bytes;
      if (p == Placement::kToWorker) results = std::move(*left);
    }
    switch (p) {
      case Placement::kSkip:
        // Results for a caller that has left: read-only work whose reply
        // no one can receive. Its charge returns with it.
        s.waiting.pop_front();
        break;
      case Placement::kToWorker:
        if (results) {
          // The results are the job; the call itself is done.
          QueueResults(std::move(*results), sender);
          s.waiting.pop_front();
        } else {
          // The call and its charge move from waiting to the worker.
          jobs_.emplace_back();
          UndoUnlessDone undo([&] { jobs_.pop_back(); });
          jobs_.back().job.sender = sender;
          undo.Done();
          QueuedJob& queued = jobs_.back();
          queued.job.call = std::move(front.call);
          queued.job.shares_state = facts.shares_state;
          queued.charge = std::move(front.charge);
          s.waiting.pop_front();
          s.state = SenderState::kWithWorker;
        }
        break;
      case Placement::kAwaitState:
        state_waiters_.push_back(sender);
        s.state = SenderState::kAwaitsState;
        break;
      case Placement::kAwaitRoom:
        // Its turn is kept: first again if it was first.
        if (first_in_line) {
          room_waiters_.push_front(sender);
        } else {
          room_waiters_.push_back(sender);
        }
        s.state = SenderState::kAwaitsRoom;
        break;
      case Placement::kRun:
      case Placement::kBehindSender:
      case Placement::kRefuse:
        // Not for a call already held (handled above, or never placed).
        break;
    }
  }
  if (s.state == SenderState::kFree && s.waiting.empty()) senders_.erase(it);
}

void Scheduler::RunRoomWaiters() {
  while (!room_waiters_.empty()) {
    auto it = senders_.find(room_waiters_.front());
    if (it == senders_.end() || it->second.state != SenderState::kAwaitsRoom) {
      // Listed by a take that ran out of memory half-way: nothing waits.
      room_waiters_.pop_front();
      continue;
    }
    if (!quotas_.RoomForResults(it->second.room_needed, NothingElseHeld())) return;
    const std::string sender = std::move(room_waiters_.front());
    room_waiters_.pop_front();
    it->second.state = SenderState::kFree;
    RunWaiting(it, true);
    auto again = senders_.find(sender);
    // Its results grew past the room there is: it waits on, first.
    if (again != senders_.end() && again->second.state == SenderState::kAwaitsRoom) return;
  }
}

void Scheduler::RetryStateWaiters() {
  if (state_waiters_.empty()) return;
  StateHold hold;
  if (StateHeld(hold)) return;
  // Held here (recursively) while they run, in the order they came.
  for (std::size_t n = state_waiters_.size(); n > 0 && !state_waiters_.empty(); --n) {
    const std::string sender = std::move(state_waiters_.front());
    state_waiters_.pop_front();
    auto it = senders_.find(sender);
    if (it == senders_.end() || it->second.state != SenderState::kAwaitsState) continue;
    it->second.state = SenderState::kFree;
    RunWaiting(it);
  }
}

std::optional<Job> Scheduler::NextJob() {
  if (jobs_.empty() || !quotas_.RoomForReplies(out_.queued_bytes())) return std::nullopt;
  QueuedJob next = std::move(jobs_.front());
  jobs_.pop_front();
  with_worker_ = std::move(next.charge);
  worker_shares_state_ = next.job.shares_state;
  worker_busy_ = true;
  return std::move(next.job);
}

void Scheduler::Finished(Done d) {
  worker_shares_state_ = false;
  worker_busy_ = false;
  with_worker_ = CallCharge{};
  auto it = senders_.find(d.sender);
  const bool gone = it != senders_.end() && it->second.gone;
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
  if (it != senders_.end()) {
    if (it->second.state == SenderState::kWithWorker) it->second.state = SenderState::kFree;
    RunWaiting(it);
  }
  // The worker holds nothing now: calls waiting for the state run before
  // it is given its next job.
  RetryStateWaiters();
  RunRoomWaiters();
}

void Scheduler::SenderGone(std::string_view sender) {
  out_.DropFor(std::string(sender));
  auto it = senders_.find(sender);
  if (it == senders_.end()) return;
  Sender& s = it->second;
  // Its calls still take effect, in the order it sent them; only their
  // replies are dropped. A reply body still to be built, or a call waiting
  // for room to build one, is read-only work for no one: skipped, and what
  // it held returned with it.
  s.gone = true;
  if (s.state == SenderState::kAwaitsRoom) {
    std::erase_if(room_waiters_, [&](const std::string& name) { return name == sender; });
    s.state = SenderState::kFree;
  }
  const auto skipped = std::remove_if(jobs_.begin(), jobs_.end(), [&](const QueuedJob& q) {
    return q.job.sender == sender && q.job.deferred;
  });
  if (skipped != jobs_.end()) {
    jobs_.erase(skipped, jobs_.end());
    s.state = SenderState::kFree;
  }
  if (s.state == SenderState::kFree) RunWaiting(it);
  RunRoomWaiters();
}

bool Scheduler::MayRead(std::size_t input_fds) const {
  return quotas_.MayRead(input_fds, out_.queued_bytes(), out_.fds_held());
}

}  // namespace bus::loop
