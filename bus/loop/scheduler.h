// Which call runs where and when: at once on the event loop, later on the
// worker, or waiting behind its own sender's earlier call; and the budgets
// that bound what all of that holds.
//
// Each caller (sender) has at most one job with the worker; its later calls
// wait in order until that job is done. Calls of other callers are not held
// up by it: the loop answers them meanwhile. The worker takes jobs in the
// order they came, one per sender at a time, so callers with slow calls
// take turns.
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
#include "bus/loop/charge.h"
#include "bus/loop/input_stream.h"
#include "bus/loop/output_queue.h"
#include "bus/loop/received_call.h"
#include "bus/loop/worker.h"
#include "bus/wire/header.h"

namespace bus::loop {

class StateHold;

struct Budgets {
  /// Bytes of calls taken but not yet answered (waiting or with the worker).
  std::size_t pending_bytes = std::size_t{64} << 20;
  /// Bytes of replies not yet written.
  std::size_t reply_bytes = std::size_t{32} << 20;
  /// Unix fds held, in every stage.
  std::size_t fds = 1024;
  /// What one sender may have waiting: a share of the above. Beyond it,
  /// one call at a time, from a sender with nothing else held, is taken
  /// outside pending_bytes: so a single message up to the protocol's limit
  /// can be served without the loop ceasing to read for everyone; another
  /// such call meanwhile is refused.
  std::size_t sender_bytes() const { return pending_bytes / 4; }
  /// While pending_bytes are full, calls that may leave results to build
  /// later wait to be run; reading goes on until this much more is held,
  /// so that calls that hold nothing are still answered.
  std::size_t overflow_bytes() const { return pending_bytes / 16; }
  std::size_t sender_fds() const;
};

class Scheduler {
 public:
  /// pending is where the calls held are charged: those held at start-up
  /// come charged to it already.
  Scheduler(const ObjectTable& table, Serials& serials, OutputQueue& out, Budgets budgets,
            Ledger& pending);

  /// What became of a call TakeCall was given.
  enum class Took {
    kConsumed,  // answered, held, or refused: gone from the input
    kLeft,      // out of memory while taking it: still in the input, nothing held
  };
  /// The method call at the front of in: h is its header (parsed), message
  /// its bytes, fds those it came with. Answers it now, queues it behind
  /// its sender, makes it a job, or refuses it with LimitsExceeded (beyond
  /// its sender's share).
  Took TakeCall(const wire::Header& h, std::span<const std::uint8_t> message,
                std::vector<UnixFd> fds, InputStream& in);
  /// A method call already out of the input (one that came in while the
  /// connection was still starting), with its charge.
  void TakeHeldCall(ReceivedCall call, Charge charge);
  /// Whether a call of sender's, of bytes and fds, may be taken now (see
  /// Budgets); TakeCall refuses one that may not.
  bool MayTake(std::string_view sender, std::uint64_t bytes, std::size_t fds) const;
  /// What a call gets that would take its sender past its share.
  static BusError TooMuchWaiting();

  /// The sender has left the bus: what it has waiting still runs, in order,
  /// since a call takes effect whether or not its caller stays for the
  /// reply; its replies not yet started, and reply bodies still to be built,
  /// are dropped.
  void SenderGone(std::string_view sender);

  /// The next job, when there is one and the reply budget has room.
  std::optional<Job> NextJob();
  /// A job is back from the worker.
  void Finished(Done done);

  /// Whether reading more input stays within the budgets.
  bool MayRead(std::size_t input_fds) const;
  /// Whether taking another call already read stays within them: its fds
  /// count the same in the input as once taken.
  bool MayTakeRead() const { return MayRead(0); }
  /// Nothing waiting, no job queued or out.
  bool idle() const { return senders_.empty() && jobs_.empty(); }

  /// What the calls held now hold (taken, waiting, with the worker, bodies
  /// still to build), and the one large call held beyond the budget.
  const Ledger& pending() const { return pending_; }
  const Ledger& large_calls() const { return large_calls_; }

 private:
  struct Waiting {
    ReceivedCall call;
    Charge charge;
  };
  struct Sender {
    bool busy = false;  // a job of this sender's is queued or with the worker
    bool gone = false;  // left the bus while it had work held: replies dropped
    // Its first waiting call needs the state the worker's call may hold:
    // it is in state_waiters_, and runs when that call is done.
    bool awaits_state = false;
    // Its first waiting call may leave results to build later, and the
    // budget is full: it is in room_waiters_, and runs when room is made.
    bool awaits_room = false;
    std::deque<Waiting> waiting;
  };
  // A job and what it holds until the worker has done it.
  struct QueuedJob {
    Job job;
    Charge charge;
    Charge large;  // the bytes of the one call beyond a share
  };

  // TakeCall, throwing when out of memory.
  void Take(const wire::Header& h, std::span<const std::uint8_t> message, std::vector<UnixFd> fds,
            InputStream& in);
  // Answers a call now, on the loop.
  void Run(std::string_view sender, const wire::Header& h, std::span<const std::uint8_t> message,
           std::span<const UnixFd> fds);
  void Deliver(Answer a, std::size_t at, std::string_view sender);
  // Runs what the sender has waiting until a call of it becomes a job, or
  // has to wait for the state.
  void RunWaiting(const std::string& sender);
  // The worker's call is done: runs the calls that waited for the state,
  // in the order they came.
  void RunStateWaiters();
  // Runs the calls that waited for room, in the order they came, while
  // there is room.
  void RunRoomWaiters();
  // Whether answering the call may use state that the worker's calls hold.
  bool SharesState(const wire::Header& h) const;
  // Whether the call needs state that the worker's current call may hold;
  // when it need not wait because the state lock was free, hold keeps it.
  bool MustWaitForState(const wire::Header& h, StateHold& hold) const;
  // Whether the call runs a member that may leave results to build later.
  bool MayDefer(const wire::Header& h) const;
  // Whether the budget has room for more results to build later.
  bool RoomForResults() const;
  // Whether the call may leave results to build later while the budget
  // for them is full.
  bool MustWaitForRoom(const wire::Header& h) const;

  const ObjectTable& table_;
  Serials& serials_;
  OutputQueue& out_;
  Budgets budgets_;
  Ledger& pending_;
  // The one call at a time held beyond a share (its bytes; its fds are in
  // pending_).
  Ledger large_calls_;
  std::map<std::string, Sender, std::less<>> senders_;  // only those with work held
  std::deque<QueuedJob> jobs_;
  // What the job with the worker holds, returned when it is done.
  Charge with_worker_;
  Charge large_with_worker_;
  // The worker's job is a call that may hold the state.
  bool worker_shares_state_ = false;
  // Senders whose first waiting call needs the state, in the order they came.
  std::deque<std::string> state_waiters_;
  // Senders whose first waiting call waits for room, in the order they came.
  std::deque<std::string> room_waiters_;
  // The worker has a job.
  bool worker_busy_ = false;
};

/// A message at least this large is validated and answered on the worker.
inline constexpr std::size_t kInlineMessageBytes = std::size_t{64} << 10;
/// A reply at least this large is queued as an entry of its own.
inline constexpr std::size_t kLargeReplyBytes = std::size_t{64} << 10;

}  // namespace bus::loop
