// Where a call goes: the one decision the scheduler makes for a call just
// read and again for the first call waiting behind its sender. Pure, so
// that every case can be tested on its own.
#pragma once

#include <cstdint>

namespace bus::loop {

/// What a sender with work held is doing. Each state's invariant:
enum class SenderState : std::uint8_t {
  /// Nothing with the worker and nothing listed: its first waiting call,
  /// if any, is placed next.
  kFree,
  /// Exactly one job of its is queued or with the worker; its waiting
  /// calls wait behind it.
  kWithWorker,
  /// Its first waiting call needs the state while the worker holds the
  /// lock: it is listed once among the state's waiters.
  kAwaitsState,
  /// Its first waiting call left results that the budget has no room for:
  /// it is listed once among the room's waiters, with what they held.
  kAwaitsRoom,
};

/// What the call is, as resolved (once) and as far as it has run.
struct CallFacts {
  /// Its message is large: validated and answered on the worker.
  bool heavy = false;
  /// It runs a member that shares the state (behind its lock).
  bool shares_state = false;
  /// It runs a member that changes nothing: its results may be skipped,
  /// and built again.
  bool may_defer = false;
  /// Run on the loop, it left a reply body to build later, which holds
  /// memory until then.
  bool left_results = false;
};

/// Where the call stands.
struct Situation {
  /// Just read; otherwise it is the first of its sender's waiting calls.
  bool fresh = true;
  /// Of its sender (kFree for one with nothing held).
  SenderState sender = SenderState::kFree;
  /// Its sender has calls waiting (the call itself aside).
  bool sender_has_waiting = false;
  /// Its sender has left the bus.
  bool sender_gone = false;
  /// The worker holds the state lock now (tried without waiting).
  bool state_held = false;
  /// The budget has room for the results it left, in turn.
  bool room = true;
  /// The budgets allow holding it (a call already held is).
  bool may_hold = true;
};

enum class Placement : std::uint8_t {
  kRun,           // answer it now, on the loop
  kToWorker,      // a job: the call, or the results it left
  kBehindSender,  // wait behind its sender's earlier calls
  kAwaitState,    // wait for the state lock
  kAwaitRoom,     // wait for room (its results are dropped meanwhile)
  kRefuse,        // LimitsExceeded: it may not be held
  kSkip,          // results for a caller that has left: dropped
};

/// Where the call goes. For a call with left_results, asked after it ran.
Placement Place(const CallFacts& call, const Situation& now);

}  // namespace bus::loop
