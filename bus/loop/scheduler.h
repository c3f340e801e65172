// Which call runs where and when: at once on the event loop, later on the
// worker, or waiting (behind its own sender's earlier call, for the state
// lock, or for room for its results). Place (placement.h) decides; this
// keeps the queues, and the budgets (budgets.h) say what may be held.
//
// Each caller (sender) has at most one job with the worker; its later calls
// wait in order until that job is done. Calls of other callers are not held
// up by it: the loop answers them meanwhile. The worker takes jobs in the
// order they came, one per sender at a time, so callers with slow calls
// take turns; so do those waiting for room, one call each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bus/dispatch/answer.h"
#include "bus/dispatch/object_table.h"
#include "bus/loop/budgets.h"
#include "bus/loop/charge.h"
#include "bus/loop/output_queue.h"
#include "bus/loop/placement.h"
#include "bus/loop/received_call.h"
#include "bus/loop/worker.h"
#include "bus/wire/header.h"

namespace bus::loop {

class StateHold;

class Scheduler {
 public:
  /// quotas is where the calls held are charged: those held at start-up
  /// come charged to it already.
  Scheduler(const ObjectTable& table, Serials& serials, OutputQueue& out, Quotas& quotas);

  /// The method call at the front of the input, with the fds it came with.
  /// Answers it now, holds it (behind its sender, for the state, for room,
  /// or as a job), or refuses it with LimitsExceeded; out of memory, it
  /// answers Failed. It is consumed in every case.
  void TakeCall(FrontMessage message, std::vector<UnixFd> fds);
  /// A method call already out of the input (one that came in while the
  /// connection was still starting), with its charge.
  void TakeHeldCall(ReceivedCall call, CallCharge charge);
  /// Whether a large call, of which only the header has come, may be held:
  /// nothing when it may, else what to refuse it with.
  std::optional<BusError> RefusalOfLarge(const wire::Header& h, std::uint64_t length) const;

  /// The sender has left the bus: what it has waiting still runs, in order,
  /// since a call takes effect whether or not its caller stays for the
  /// reply; its replies not yet started, and reply bodies still to be built,
  /// are dropped.
  void SenderGone(std::string_view sender);

  /// The next job, when there is one and the reply budget has room.
  std::optional<Job> NextJob();
  /// A job is back from the worker.
  void Finished(Done done);
  /// Runs the calls waiting for the state if the worker has let go of the
  /// lock meanwhile (tried without waiting).
  void RetryStateWaiters();
  /// Calls wait for the state lock, which the worker may release before
  /// its job ends: the loop should retry soon rather than wait for ever.
  bool awaits_state() const { return !state_waiters_.empty() && table_.state_lock() != nullptr; }

  /// Whether reading more input stays within the budgets.
  bool MayRead(std::size_t input_fds) const;
  /// Whether taking another call already read stays within them: its fds
  /// count the same in the input as once taken.
  bool MayTakeRead() const { return MayRead(0); }
  /// Nothing waiting, no job queued or out.
  bool idle() const { return senders_.empty() && jobs_.empty(); }

  /// What the calls held now hold (taken, waiting, with the worker, bodies
  /// still to build), and the one large call held beyond the budget.
  const Ledger& pending() const { return quotas_.pending(); }
  const Ledger& large_calls() const { return quotas_.large_calls(); }

 private:
  struct Waiting {
    ReceivedCall call;
    CallCharge charge;
  };
  struct Sender {
    SenderState state = SenderState::kFree;
    bool gone = false;  // left the bus while it had work held: replies dropped
    // kAwaitsRoom: what its first waiting call's results held when it ran.
    std::size_t room_needed = 0;
    std::deque<Waiting> waiting;
  };
  using Senders = std::map<std::string, Sender, std::less<>>;
  // A job and what it holds until the worker has done it.
  struct QueuedJob {
    Job job;
    CallCharge charge;
  };

  void Take(FrontMessage& message, std::vector<UnixFd>& fds);
  // Holds the message, placed at p (waiting or a job), charged to its
  // sender; it leaves the input last, when nothing else can fail.
  void Hold(FrontMessage& message, Target target, const CallFacts& facts, std::vector<UnixFd>& fds,
            Placement p, std::size_t room_needed);
  // Runs a call on the loop: its answer, with the reply already appended
  // unless it left results (Deferred).
  Answer Run(const Target& target, const wire::Header& h, std::span<const std::uint8_t> message,
             std::span<const UnixFd> fds);
  // Sends what a call run on the loop answered; a reply for a sender that
  // has left is taken back out.
  void Deliver(Answer a, std::size_t at, std::string_view sender);
  // Results left to build become the sender's job, charged to it.
  void QueueResults(Deferred results, std::string_view sender);
  // Places the sender's waiting calls, in order, until one has to wait.
  // first_in_line: it was the first of the room's waiters, and waits there
  // again, still first, if its results find no room.
  void RunWaiting(Senders::iterator it, bool first_in_line = false);
  // Runs the calls that waited for room, in turn, while there is room.
  void RunRoomWaiters();

  CallFacts FactsOf(const Target& target, const wire::Header& h, std::size_t bytes) const;
  // Whether the worker holds the state lock now; when the loop takes it
  // instead, hold keeps it.
  bool StateHeld(StateHold& hold) const;
  // Nothing queued or with the worker that could make room.
  bool NothingElseHeld() const { return jobs_.empty() && !worker_busy_; }

  const ObjectTable& table_;
  Serials& serials_;
  OutputQueue& out_;
  Quotas& quotas_;
  Senders senders_;  // only those with work held
  std::deque<QueuedJob> jobs_;
  // What the job with the worker holds, returned when it is done.
  CallCharge with_worker_;
  // The worker's job is a call that may hold the state.
  bool worker_shares_state_ = false;
  // Senders in kAwaitsState, in the order they came.
  std::deque<std::string> state_waiters_;
  // Senders in kAwaitsRoom, in turn.
  std::deque<std::string> room_waiters_;
  // The worker has a job.
  bool worker_busy_ = false;
};

}  // namespace bus::loop
