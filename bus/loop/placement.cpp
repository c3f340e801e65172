#include "bus/loop/placement.h"

namespace bus::loop {

Placement Place(const CallFacts& call, const Situation& now) {
  // Whatever has to wait is held, and only what the budgets allow.
  auto held = [&](Placement p) { return now.may_hold ? p : Placement::kRefuse; };
  // A sender's calls take effect in the order it sent them.
  if (now.fresh && (now.sender != SenderState::kFree || now.sender_has_waiting)) {
    return held(Placement::kBehindSender);
  }
  if (now.sender_gone && call.may_defer) return Placement::kSkip;
  if (call.heavy) return held(Placement::kToWorker);
  // The loop never waits on the lock.
  if (call.shares_state && now.state_held) return held(Placement::kAwaitState);
  if (call.left_results) {
    // A member that may change state has run: its results are kept
    // whatever the budget, and reading stops before it overflows.
    if (now.room || !call.may_defer) return Placement::kToWorker;
    return held(Placement::kAwaitRoom);
  }
  return Placement::kRun;
}

}  // namespace bus::loop
