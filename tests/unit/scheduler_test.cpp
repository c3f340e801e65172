// The scheduler in exact sequences, driven synchronously through the rig:
// for each situation, which calls are answered, in which order, which wait,
// which the worker gets and in which turn, and which are refused.
#include "bus/loop/scheduler.h"

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bus/bus_error.h"
#include "bus/dispatch/object_table.h"
#include "bus/wire/writer.h"
#include "tests/support/loopback/loopback.h"
#include "tests/unit/scheduler_rig.h"
#include "util/annotated_mutex.h"

namespace bus::loop {
namespace {

using Replies = std::vector<std::string>;
const std::string kLimits = std::string(" ") + errors::kLimitsExceeded;

// Echo and Store need the state (behind state, when given); Fixed shares
// nothing, and answers with what it was given. Search (u: how many bytes its results hold) answers
// at once below 1000 and leaves its results to build otherwise; it changes nothing. Later leaves
// its results to build, and may change state.
ObjectTable Table(util::RecursiveMutex* state) {
  using loopback::ValueMember;
  ObjectTable table("0123456789abcdef0123456789abcdef");
  if (state != nullptr) table.ShareStateUnder(*state);
  // Answers "done": short, so that the worker's replies join the batch.
  auto uses_state = [state](Value::List&&) -> Result<Value::List> {
    if (state == nullptr) return Value::List{Value::String("done")};
    util::MutexLock guard(*state);
    return Value::List{Value::String("done")};
  };
  Member fixed = ValueMember("Fixed", "s", "s", [](Value::List&& a) { return a; });
  fixed.shares_state = false;
  auto leaves = [](std::string name, bool may_defer) {
    Member m{std::move(name), "u", "s", [](CallContext& ctx) -> Result<Unit> {
               const std::uint32_t held = ctx.in().Uint32();
               ctx.WriteBody(held >= 1000, held, [](wire::Writer& out) { out.String("found"); });
               return Unit{};
             }};
    m.may_defer = may_defer;
    return m;
  };
  table.Register(
      "/t", "x.T",
      {ValueMember("Echo", "s", "s", uses_state), ValueMember("Store", "s", "s", uses_state),
       std::move(fixed), leaves("Search", kMayDefer), leaves("Later", false)});
  return table;
}

// A call of member from sender: a text of size bytes (Echo, Store, Fixed,
// Missing) or a count (Search, Later); Ping goes to the Peer interface.
wire::Buffer Call(std::uint32_t serial, const std::string& sender, const std::string& member,
                  std::size_t size = 1) {
  wire::Buffer b;
  wire::OutgoingHeader h;
  h.serial = serial;
  h.sender = sender;
  h.path = "/t";
  h.interface = member == "Ping" ? kPeerInterface : "x.T";
  h.member = member;
  const bool count = member == "Search" || member == "Later";
  if (member != "Ping") h.signature = count ? "u" : "s";
  wire::BeginMessage(b, h);
  wire::Writer w(b, 0);
  if (count) {
    w.Uint32(static_cast<std::uint32_t>(size));
  } else if (member != "Ping") {
    w.String(std::string(size, 'x'));
  }
  wire::FinishMessage(b, 0);
  return b;
}

// Holds the lock on a thread of its own, as the worker's call would, until
// released.
class LockHeldElsewhere {
 public:
  explicit LockHeldElsewhere(util::RecursiveMutex& lock)
      : thread_([this, &lock, go = release_.get_future()] {
          util::MutexLock guard(lock);
          locked_.set_value();
          go.wait();
        }) {
    locked_.get_future().wait();
  }
  ~LockHeldElsewhere() { Release(); }
  void Release() {
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> locked_;
  std::promise<void> release_;
  std::thread thread_;
};

constexpr std::size_t kHeavy = std::size_t{100} << 10;

TEST(Scheduler, CallsThatNeedTheStateWaitOnlyWhileTheWorkerHoldsTheLock) {
  util::RecursiveMutex state;
  const ObjectTable table = Table(&state);
  SchedulerRig rig(table);
  rig.Send(Call(1, ":1.1", "Store", kHeavy));
  rig.StartJob();
  ASSERT_EQ(rig.WithWorker(), ":1.1");
  // The worker's call has not taken the lock (still reading its
  // arguments, say): a state call runs beside it.
  rig.Send(Call(2, ":1.2", "Echo"));
  EXPECT_EQ(rig.Replies(), (Replies{"2"}));

  LockHeldElsewhere held(state);
  rig.Send(Call(3, ":1.2", "Echo"));     // waits for the state
  rig.Send(Call(4, ":1.2", "Ping"));     // behind its sender
  rig.Send(Call(5, ":1.3", "Ping"));     // shares nothing
  rig.Send(Call(6, ":1.4", "Fixed"));    // shares nothing
  rig.Send(Call(7, ":1.5", "Missing"));  // refused before any member runs
  rig.Send(Call(8, ":1.6", "Echo"));     // waits for the state, second
  EXPECT_EQ(rig.Replies(), (Replies{"5", "6", "7 " + std::string(errors::kUnknownMethod)}));
  EXPECT_TRUE(rig.scheduler().awaits_state());
  rig.scheduler().RetryStateWaiters();
  EXPECT_EQ(rig.Replies(), Replies{}) << "a state call ran while the worker held the lock";

  // Released before the worker's job ends: they run on the next try, in
  // the order they came.
  held.Release();
  rig.scheduler().RetryStateWaiters();
  EXPECT_EQ(rig.Replies(), (Replies{"3", "4", "8"}));
  EXPECT_FALSE(rig.scheduler().awaits_state());
  rig.FinishJob(true);
  EXPECT_EQ(rig.Replies(), (Replies{"1"}));
  EXPECT_TRUE(rig.scheduler().idle());
}

TEST(Scheduler, WithoutKnowingTheLockStateCallsWaitForTheWholeJob) {
  const ObjectTable table = Table(nullptr);
  SchedulerRig rig(table);
  rig.Send(Call(1, ":1.1", "Store", kHeavy));
  rig.StartJob();
  rig.Send(Call(2, ":1.2", "Echo"));
  rig.Send(Call(3, ":1.3", "Ping"));
  EXPECT_EQ(rig.Replies(), (Replies{"3"}));
  EXPECT_FALSE(rig.scheduler().awaits_state()) << "nothing to retry: only the job's end frees it";
  rig.scheduler().RetryStateWaiters();
  EXPECT_EQ(rig.Replies(), Replies{});
  rig.FinishJob(true);
  EXPECT_EQ(rig.Replies(), (Replies{"1", "2"}));
}

// Heavy calls within their senders' shares are held while the whole fits
// the budget; the next is refused at once, and reading goes on, so calls
// that hold little are answered or wait behind their own sender.
TEST(Scheduler, HeavyCallsPastTheBudgetAreRefusedWhileReadingGoesOn) {
  const ObjectTable table = Table(nullptr);
  SchedulerRig rig(table);  // 4 MiB, a share of 1 MiB
  const std::size_t kCall = std::size_t{900} << 10;
  for (std::uint32_t i = 1; i <= 5; ++i) {
    rig.Send(Call(i, ":1." + std::to_string(i), "Store", kCall));
  }
  rig.Send(Call(6, ":1.9", "Ping"));
  rig.Send(Call(7, ":1.1", "Echo"));  // behind its sender's Store
  EXPECT_EQ(rig.Replies(), (Replies{"5" + kLimits, "6"}));
  EXPECT_TRUE(rig.scheduler().MayTakeRead());

  std::vector<std::string> turns;
  Replies replies;
  for (rig.StartJob(); !rig.WithWorker().empty(); rig.FinishJob(true)) {
    turns.push_back(rig.WithWorker());
  }
  for (const std::string& r : rig.Replies()) replies.push_back(r);
  EXPECT_EQ(turns, (std::vector<std::string>{":1.1", ":1.2", ":1.3", ":1.4"}));
  EXPECT_EQ(replies, (Replies{"1", "7", "2", "3", "4"}));
  EXPECT_EQ(rig.pending().total(), Usage{});
}

TEST(Scheduler, SendersWithHeavyCallsTakeTurnsAtTheWorker) {
  const ObjectTable table = Table(nullptr);
  SchedulerRig rig(table);
  rig.Send(Call(1, ":1.1", "Store", kHeavy));
  rig.Send(Call(2, ":1.1", "Store", kHeavy));
  rig.Send(Call(3, ":1.1", "Store", kHeavy));
  rig.Send(Call(4, ":1.2", "Store", kHeavy));
  rig.Send(Call(5, ":1.3", "Store", kHeavy));
  rig.Send(Call(6, ":1.2", "Store", kHeavy));
  std::vector<std::string> turns;
  for (rig.StartJob(); !rig.WithWorker().empty(); rig.FinishJob(true)) {
    turns.push_back(rig.WithWorker());
  }
  EXPECT_EQ(turns, (std::vector<std::string>{":1.1", ":1.2", ":1.3", ":1.1", ":1.2", ":1.1"}));
  EXPECT_EQ(rig.Replies(), (Replies{"1", "4", "5", "2", "6", "3"}));
}

// Whether a search waits is decided by what its results hold: one with few
// is answered at once whatever the budget holds; big ones wait for room in
// turn, and run again when it comes.
TEST(Scheduler, SearchesWithFewResultsAreAnsweredWhileBigOnesWaitForRoomInTurn) {
  const ObjectTable table = Table(nullptr);
  SchedulerRig rig(table);                        // 4 MiB
  const std::size_t kBig = std::size_t{3} << 19;  // 1.5 MiB of results
  rig.Send(Call(1, ":1.1", "Search", kBig));
  rig.Send(Call(2, ":1.2", "Search", kBig));
  rig.Send(Call(3, ":1.3", "Search", kBig));  // no room: waits
  rig.Send(Call(4, ":1.4", "Search", 10));
  rig.Send(Call(5, ":1.5", "Search", kBig));  // waits, after :1.3
  rig.Send(Call(6, ":1.6", "Search", 10));
  rig.Send(Call(7, ":1.3", "Fixed"));  // behind its sender's search
  EXPECT_EQ(rig.Replies(), (Replies{"4", "6"}));

  std::vector<std::string> turns;
  Replies replies;
  for (rig.StartJob(); !rig.WithWorker().empty(); rig.FinishJob(true)) {
    turns.push_back(rig.WithWorker());
    for (const std::string& r : rig.Replies()) replies.push_back(r);
  }
  for (const std::string& r : rig.Replies()) replies.push_back(r);
  EXPECT_EQ(turns, (std::vector<std::string>{":1.1 results", ":1.2 results", ":1.3 results",
                                             ":1.5 results"}));
  EXPECT_EQ(replies, (Replies{"1", "2", "3", "7", "5"}));
  EXPECT_TRUE(rig.scheduler().idle());
  EXPECT_EQ(rig.pending().total(), Usage{});
}

// Results of a member that may change state cannot be dropped and built
// again: they are kept whatever the budget, and the loop stops reading
// instead until the worker has built enough.
TEST(Scheduler, ResultsThatCannotWaitStopReadingUntilTheWorkerCatchesUp) {
  const ObjectTable table = Table(nullptr);
  SchedulerRig rig(table);  // 4 MiB
  const std::size_t kHeld = std::size_t{3} << 20;
  rig.Send(Call(1, ":1.1", "Later", kHeld));
  EXPECT_TRUE(rig.scheduler().MayTakeRead());
  rig.Send(Call(2, ":1.2", "Later", kHeld));
  EXPECT_FALSE(rig.scheduler().MayTakeRead());
  rig.StartJob();
  rig.FinishJob(true);
  EXPECT_EQ(rig.Replies(), (Replies{"1"}));
  EXPECT_TRUE(rig.scheduler().MayTakeRead());
  rig.FinishJob(true);
  EXPECT_EQ(rig.Replies(), (Replies{"2"}));
}

// A caller that leaves while its search waits for room: the search, which
// would only build results for no one, is skipped; its later call still
// takes effect, and no reply goes to it.
TEST(Scheduler, ASearchWaitingForRoomIsSkippedOnceItsCallerLeaves) {
  const ObjectTable table = Table(nullptr);
  SchedulerRig rig(table);  // 4 MiB
  const std::size_t kBig = std::size_t{2} << 20;
  rig.Send(Call(1, ":1.1", "Search", kBig));
  rig.Send(Call(2, ":1.2", "Search", kBig));
  rig.Send(Call(3, ":1.3", "Search", kBig));
  rig.Send(Call(4, ":1.3", "Fixed"));
  EXPECT_EQ(rig.Replies(), Replies{});
  rig.Leave(":1.3");
  EXPECT_EQ(rig.Replies(), Replies{}) << "a reply went to a caller that had left";
  std::vector<std::string> turns;
  for (rig.StartJob(); !rig.WithWorker().empty(); rig.FinishJob(true)) {
    turns.push_back(rig.WithWorker());
  }
  EXPECT_EQ(turns, (std::vector<std::string>{":1.1 results", ":1.2 results"}));
  EXPECT_EQ(rig.Replies(), (Replies{"1", "2"}));
  EXPECT_TRUE(rig.scheduler().idle());
  EXPECT_EQ(rig.pending().total(), Usage{});
}

}  // namespace
}  // namespace bus::loop
