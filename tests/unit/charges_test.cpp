// What the loop holds for callers is charged, and every charge comes back:
// first the ledger and its charges alone, then the scheduler driven through
// random sequences of calls, finished jobs and departed callers, after which
// nothing may be left charged.
#include "bus/loop/charge.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus/loop/input_stream.h"
#include "bus/loop/next_message.h"
#include "bus/loop/output_queue.h"
#include "bus/loop/scheduler.h"
#include "bus/wire/header.h"
#include "bus/wire/writer.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/sockets.h"
#include "tests/unit/scheduler_rig.h"
#include "util/unique_fd.h"

namespace bus::loop {
namespace {

TEST(Charges, EachComesBackWhenItsHolderGoesOnEveryPath) {
  Ledger ledger;
  {
    Charge a = ledger.Take(":1.1", {100, 2});
    Charge b = ledger.Take(":1.1", {10, 0});
    Charge c = ledger.Take(":1.2", {1, 1});
    EXPECT_EQ(ledger.total(), (Usage{111, 3}));
    EXPECT_EQ(ledger.of(":1.1"), (Usage{110, 2}));
    EXPECT_EQ(ledger.holders(), 2u);

    // Moved: held once, by its new owner.
    Charge moved = std::move(a);
    EXPECT_FALSE(a.held());  // NOLINT(bugprone-use-after-move): moved-from state is the point
    EXPECT_EQ(ledger.of(":1.1"), (Usage{110, 2}));
    // Assigned over: what the target held comes back.
    moved = std::move(b);
    EXPECT_EQ(ledger.of(":1.1"), (Usage{10, 0}));
    // Released early: once only.
    c.Release();
    c.Release();
    EXPECT_EQ(ledger.of(":1.2"), Usage{});
    EXPECT_EQ(ledger.holders(), 1u);
  }
  EXPECT_EQ(ledger.total(), Usage{});
  EXPECT_EQ(ledger.holders(), 0u);

  // Unwinding returns it too.
  try {
    Charge held = ledger.Take(":1.3", {5, 5});
    throw std::runtime_error("out of memory, say");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(ledger.total(), Usage{});
  EXPECT_EQ(ledger.holders(), 0u);
}

ObjectTable ChargesTable() {
  using loopback::ValueMember;
  ObjectTable table("0123456789abcdef0123456789abcdef");
  Member later{"Later", "u", "s", [](CallContext& ctx) -> Result<Unit> {
                 const std::uint32_t held = ctx.in().Uint32();
                 ctx.Defer([](wire::Writer& out) { out.String("later"); }, held);
                 return Unit{};
               }};
  later.may_defer = true;
  Member fixed = ValueMember("Fixed", "s", "", [](Value::List&&) { return Value::List{}; });
  fixed.shares_state = false;
  table.Register("/t", "x.T",
                 {ValueMember("Echo", "s", "s", [](Value::List&& a) { return a; }),
                  ValueMember("Fd", "h", "", [](Value::List&&) { return Value::List{}; }),
                  std::move(later), std::move(fixed)});
  return table;
}

wire::Buffer Call(std::uint32_t serial, const std::string& sender, const std::string& member,
                  std::size_t size) {
  wire::Buffer b;
  wire::OutgoingHeader h;
  h.serial = serial;
  h.sender = sender;
  h.path = "/t";
  h.interface = "x.T";
  h.member = member;
  if (member == "Later") {
    h.signature = "u";
    wire::BeginMessage(b, h);
    wire::Writer w(b, 0);
    w.Uint32(static_cast<std::uint32_t>(size));
  } else if (member == "Fd") {
    h.signature = "h";
    wire::BeginMessage(b, h);
    wire::Writer w(b, 0);
    w.Uint32(0);
  } else {
    h.signature = "s";
    wire::BeginMessage(b, h);
    wire::Writer w(b, 0);
    w.String(std::string(size, 'x'));
  }
  wire::FinishMessage(b, 0, member == "Fd" ? 1 : 0);
  return b;
}

// Random sequences of calls of every shape (answered at once, waiting
// behind their sender, jobs for the worker, the one large call beyond a
// share, bodies left to build later, calls with fds, calls refused past a
// share), jobs finished and callers leaving at random moments: once the
// worker has finished everything, nothing is charged any more.
TEST(Charges, RandomCallsFinishesAndDeparturesLeaveNothingCharged) {
  const ObjectTable table = ChargesTable();
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    SchedulerRig rig(table);
    std::uint32_t serial = 0;
    for (int step = 0; step < 120; ++step) {
      const std::string sender = ":1." + std::to_string(random() % 5);
      switch (random() % 10) {
        case 0:
        case 1:
          rig.Send(Call(++serial, sender, "Echo", 10), 0);
          break;
        case 2:
          rig.Send(Call(++serial, sender, "Echo", (64 << 10) + random() % (256 << 10)), 0);
          break;
        case 3:
          if (random() % 4 == 0) rig.Send(Call(++serial, sender, "Echo", (3 << 20) / 2), 0);
          break;
        case 4:
          rig.Send(Call(++serial, sender, "Later", random() % (1 << 20)), 0);
          break;
        case 5:
          rig.Send(Call(++serial, sender, "Fd", 0), 1);
          break;
        case 6:
          rig.Send(Call(++serial, sender, "Fixed", 10), 0);
          break;
        case 7:
        case 8:
          rig.FinishJob();
          break;
        case 9:
          rig.Leave(sender);
          break;
      }
      ASSERT_LE(rig.scheduler().large_calls().holders(), 1u);
      (void)rig.Replies();
      ASSERT_FALSE(HasFatalFailure());
    }
    rig.Drain();
    EXPECT_TRUE(rig.scheduler().idle());
    EXPECT_EQ(rig.pending().total(), Usage{});
    EXPECT_EQ(rig.pending().holders(), 0u);
    EXPECT_EQ(rig.scheduler().large_calls().holders(), 0u);
  }
}

}  // namespace
}  // namespace bus::loop
