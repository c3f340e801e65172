#include "bus/loop/scheduler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "bus/wire/limits.h"

namespace bus::loop {
namespace {

void Report(const std::string& drop_line) {
  if (!drop_line.empty()) std::fputs(drop_line.c_str(), stderr);
}

}  // namespace

std::size_t Budgets::sender_fds() const { return std::max(wire::kMaxFdsPerMessage, fds / 4); }

Scheduler::Scheduler(const ObjectTable& table, Serials& serials, OutputQueue& out, Budgets budgets)
    : table_(table), serials_(serials), out_(out), budgets_(budgets) {}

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
  const bool waits_for_state = !must_wait && !heavy && MustWaitForState(h);
  if (!must_wait && !heavy && !waits_for_state) {
    Run(h.sender, h, message, fds);
    in.Consume(message.size());
    return;
  }

  std::string sender(h.sender);
  if (!MayTake(sender, message.size(), fds.size())) {
    // Beyond this sender's share: refused, so that one caller cannot fill
    // the budgets everyone shares. Its fds close with the vector.
    const std::size_t at = out_.batch().size();
    Deliver(AnswerError(h, TooMuchWaiting(), out_.batch(), serials_), at, sender);
    in.Consume(message.size());
    return;
  }

  // Everything that can fail happens before the call leaves the input, and
  // is undone if it does: a call is either held or still in the input.
  const std::size_t n = message.size();
  const std::size_t k = fds.size();
  // Larger than a share, from a sender with nothing held (MayTake): the one
  // large call, held outside the shared bytes budget.
  const bool large = n > budgets_.sender_bytes();
  const bool job_shares_state = !must_wait && !waits_for_state && SharesState(h);
  auto [entry, inserted] = senders_.try_emplace(sender);
  Sender& s = entry->second;
  try {
    if (must_wait || waits_for_state) {
      if (waits_for_state) state_waiters_.push_back(sender);
      try {
        s.waiting.emplace_back();
        try {
          s.waiting.back().message = in.TakeFront(n);
        } catch (...) {
          s.waiting.pop_back();
          throw;
        }
      } catch (...) {
        if (waits_for_state) state_waiters_.pop_back();
        throw;
      }
      s.waiting.back().fds = std::move(fds);
      s.awaits_state = s.awaits_state || waits_for_state;
    } else {
      jobs_.emplace_back();
      Job& job = jobs_.back();
      try {
        job.sender = sender;
        job.message = in.TakeFront(n);
      } catch (...) {
        jobs_.pop_back();
        throw;
      }
      job.bytes = large ? 0 : n;
      job.fd_count = k;
      job.fds = std::move(fds);
      job.shares_state = job_shares_state;
      s.busy = true;
    }
  } catch (...) {
    if (inserted) senders_.erase(entry);
    throw;
  }
  if (large) {
    large_call_of_ = sender;
    s.fds += k;
    Hold(0, k);
    return;
  }
  s.bytes += n;
  s.fds += k;
  Hold(n, k);
}

bool Scheduler::SharesState(const wire::Header& h) const {
  return table_.SharesState(h.path, h.interface, h.member, h.signature);
}

bool Scheduler::MustWaitForState(const wire::Header& h) const {
  return worker_shares_state_ && SharesState(h);
}

bool Scheduler::MayTake(std::string_view sender, std::uint64_t bytes, std::size_t fds) const {
  const auto found = senders_.empty() ? senders_.end() : senders_.find(sender);
  const std::size_t held_bytes = found != senders_.end() ? found->second.bytes : 0;
  const std::size_t held_fds = found != senders_.end() ? found->second.fds : 0;
  if (held_fds + fds > budgets_.sender_fds()) return false;
  if (held_bytes + bytes <= budgets_.sender_bytes()) return true;
  return found == senders_.end() && !large_call_of_;
}

BusError Scheduler::TooMuchWaiting() {
  return BusError{errors::kLimitsExceeded, "too much of this caller's work is waiting"};
}

void Scheduler::TakeOwnedCall(wire::Buffer message, std::vector<UnixFd> fds) {
  Result<wire::Header> h = wire::ParseHeader(message.bytes());
  if (!h.ok()) return;
  std::string sender(h->sender);
  Sender& s = senders_[sender];
  const std::size_t n = message.size();
  const std::size_t k = fds.size();
  s.bytes += n;
  s.fds += k;
  Hold(n, k);
  s.waiting.push_back(Waiting{std::move(message), std::move(fds)});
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
  switch (a.kind) {
    case Answer::Kind::kReplied:
      out_.AttachFds(at, std::move(a.fds));
      return;
    case Answer::Kind::kDropped:
      Report(a.drop_line);
      return;
    case Answer::Kind::kNoReply:
      return;
    case Answer::Kind::kDeferred: {
      // What the builder holds until it runs (a search's item numbers) is
      // the caller's, like a call waiting: with many such callers the loop
      // stops reading rather than growing.
      const std::size_t bytes = a.deferred_bytes;
      auto [entry, inserted] = senders_.try_emplace(std::string(sender));
      try {
        jobs_.push_back(Job{entry->first, bytes, 0, {}, {}, std::move(a)});
      } catch (...) {
        if (inserted) senders_.erase(entry);
        throw;
      }
      entry->second.busy = true;
      entry->second.bytes += bytes;
      Hold(bytes, 0);
      return;
    }
  }
}

void Scheduler::RunWaiting(const std::string& sender) {
  auto it = senders_.find(sender);
  if (it == senders_.end()) return;
  Sender& s = it->second;
  while (!s.busy && !s.awaits_state && !s.waiting.empty()) {
    Waiting& front = s.waiting.front();
    Result<wire::Header> h = wire::ParseHeader(front.message.bytes());
    const std::size_t n = front.message.size();
    const std::size_t k = front.fds.size();
    if (h.ok() && n >= kInlineMessageBytes) {
      // Still accounted to the sender: it moves from waiting to the worker.
      const bool shares_state = SharesState(*h);
      jobs_.push_back(
          Job{sender, n, k, std::move(front.message), std::move(front.fds), std::nullopt});
      jobs_.back().shares_state = shares_state;
      s.waiting.pop_front();
      s.busy = true;
      break;
    }
    if (h.ok() && MustWaitForState(*h)) {
      state_waiters_.push_back(sender);
      s.awaits_state = true;
      break;
    }
    Waiting w = std::move(front);
    s.waiting.pop_front();
    s.bytes -= n;
    s.fds -= k;
    Release(n, k);
    if (h.ok()) Run(sender, *h, w.message.bytes(), w.fds);
    w.message.Release();
  }
  if (!s.busy && s.waiting.empty()) senders_.erase(it);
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
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  worker_shares_state_ = job.shares_state;
  return job;
}

void Scheduler::Finished(Done d) {
  // The worker holds nothing now: calls waiting for the state run first,
  // before it is given its next job.
  const bool state_freed = std::exchange(worker_shares_state_, false);
  Release(d.bytes, d.fd_count);
  auto it = senders_.find(d.sender);
  const bool gone = it != senders_.end() && it->second.gone;
  if (it != senders_.end()) {
    it->second.bytes -= d.bytes;
    it->second.fds -= d.fd_count;
    it->second.busy = false;
  }
  // A sender has one job at a time: this was its large call, if it had one.
  if (large_call_of_ == d.sender) large_call_of_.reset();
  if (!gone) {
    Report(d.drop_line);
    if (d.reply.size() >= kLargeReplyBytes) {
      out_.PushLarge(std::move(d.reply), std::move(d.fds), d.sender);
    } else if (!d.reply.empty()) {
      const std::size_t at = out_.batch().size();
      out_.batch().Append(d.reply.data(), d.reply.size());
      out_.AttachFds(at, std::move(d.fds));
    }
  }
  if (it != senders_.end()) RunWaiting(d.sender);
  if (state_freed) RunStateWaiters();
}

void Scheduler::SenderGone(std::string_view sender) {
  out_.DropFor(std::string(sender));
  auto it = senders_.find(sender);
  if (it == senders_.end()) return;
  Sender& s = it->second;
  // Its calls still take effect, in the order it sent them; only their
  // replies are dropped. A reply body still to be built is read-only work
  // for no one: skipped.
  s.gone = true;
  for (auto j = jobs_.begin(); j != jobs_.end();) {
    if (j->sender != sender || !j->deferred) {
      ++j;
      continue;
    }
    Release(j->bytes, j->fd_count);
    s.bytes -= j->bytes;
    j = jobs_.erase(j);
    s.busy = false;
  }
  if (!s.busy) RunWaiting(std::string(sender));
}

bool Scheduler::MayRead(std::size_t input_fds) const {
  return pending_bytes_ < budgets_.pending_bytes && out_.queued_bytes() < budgets_.reply_bytes &&
         input_fds + pending_fds_ + out_.fds_held() < budgets_.fds;
}

}  // namespace bus::loop
