// Where each kind of call goes in each situation: the one decision of the
// scheduler, case by case.
#include "bus/loop/placement.h"

#include <string>

#include <gtest/gtest.h>

namespace bus::loop {
namespace {

using P = Placement;
using S = SenderState;

// One row of the table. Members of call and now that a row leaves out keep the defaults of
// CallFacts and Situation, so a row spells out only what sets it apart; designated initializers
// must follow the declaration order of those structs.
struct Case {
  const char* what;
  CallFacts call;
  Situation now;
  Placement expected;
};

constexpr CallFacts kLight{};
constexpr CallFacts kHeavy{.heavy = true};
constexpr CallFacts kState{.shares_state = true};
constexpr CallFacts kHeavyState{.heavy = true, .shares_state = true};
// Differs from kState only by may_defer, and that alone turns kRun into kSkip once the caller has
// left.
constexpr CallFacts kSearch{.shares_state = true, .may_defer = true};
// The same search after it has run and left results to build: it is placed a second time, now by
// whether there is room.
constexpr CallFacts kBigSearch{.shares_state = true, .may_defer = true, .left_results = true};
// Without may_defer the results cannot wait for room: with room false this goes to the worker,
// where kBigSearch gets kAwaitRoom.
constexpr CallFacts kLeftResults{.left_results = true};

// Rows that combine facts pin which one wins. A busy sender comes before weight: kHeavy behind
// kAwaitsRoom gives kBehindSender, not kToWorker. Weight comes before the lock: kHeavyState with
// state_held still gives kToWorker. A false may_hold refuses only a call that would have to be
// held, so kLight still runs with it, but is refused when its sender is kWithWorker.
const Case kCases[] = {
    {"a light call of a free sender runs", kLight, {}, P::kRun},
    {"a light call runs even when the budget would refuse holding it",
     kLight,
     {.may_hold = false},
     P::kRun},
    {"a state call runs while the worker holds no lock", kState, {}, P::kRun},
    {"a state call waits while the worker holds the lock",
     kState,
     {.state_held = true},
     P::kAwaitState},
    {"a state call that cannot be held is refused",
     kState,
     {.state_held = true, .may_hold = false},
     P::kRefuse},
    {"a call that shares nothing runs while the worker holds the lock",
     kLight,
     {.state_held = true},
     P::kRun},
    {"a heavy call goes to the worker", kHeavy, {}, P::kToWorker},
    {"a heavy state call goes to the worker, lock or not",
     kHeavyState,
     {.state_held = true},
     P::kToWorker},
    {"a heavy call past the budget is refused", kHeavy, {.may_hold = false}, P::kRefuse},
    {"a search runs first, to see what it holds", kSearch, {}, P::kRun},
    {"its results with room go to the worker", kBigSearch, {.room = true}, P::kToWorker},
    {"its results without room wait", kBigSearch, {.room = false}, P::kAwaitRoom},
    {"a search that cannot be held is refused",
     kBigSearch,
     {.room = false, .may_hold = false},
     P::kRefuse},
    {"results of a member that may change state are kept without room",
     kLeftResults,
     {.room = false},
     P::kToWorker},
    {"behind a sender with a job", kLight, {.sender = S::kWithWorker}, P::kBehindSender},
    {"behind a sender waiting for the state",
     kLight,
     {.sender = S::kAwaitsState},
     P::kBehindSender},
    {"behind a sender waiting for room", kHeavy, {.sender = S::kAwaitsRoom}, P::kBehindSender},
    {"behind a free sender with calls waiting",
     kLight,
     {.sender_has_waiting = true},
     P::kBehindSender},
    {"behind its sender, past the budget: refused",
     kLight,
     {.sender = S::kWithWorker, .may_hold = false},
     P::kRefuse},
    {"a waiting call runs once its sender is free", kLight, {.fresh = false}, P::kRun},
    {"a waiting heavy call goes to the worker", kHeavy, {.fresh = false}, P::kToWorker},
    {"a waiting state call waits for the lock",
     kState,
     {.fresh = false, .state_held = true},
     P::kAwaitState},
    {"a search of a caller that left is skipped",
     kSearch,
     {.fresh = false, .sender_gone = true},
     P::kSkip},
    {"a write of a caller that left still runs",
     kState,
     {.fresh = false, .sender_gone = true},
     P::kRun},
};

TEST(Placement, EachCallGoesWhereItsSituationSends) {
  for (const Case& c : kCases) {
    // Names the row in a failure; EXPECT_EQ then lets the remaining rows run.
    SCOPED_TRACE(c.what);
    // Compared as int, so a failure prints the numeric values of the two placements.
    EXPECT_EQ(static_cast<int>(Place(c.call, c.now)), static_cast<int>(c.expected));
  }
}

}  // namespace
}  // namespace bus::loop
