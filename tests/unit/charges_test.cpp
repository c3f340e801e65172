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

// The scheduler, fed calls through a real input stream as the loop feeds
// it, with a worker that finishes its job whenever the sequence says so.
class SchedulerRig {
 public:
  explicit SchedulerRig(const ObjectTable& table)
      : pair_(testing_support::UnixSocketPair(SOCK_NONBLOCK)),
        in_(pair_.first.get()),
        out_(-1),
        quotas_(Budgets{kPending, kReplies, 64}, pending_),
        scheduler_(table, serials_, out_, quotas_),
        may_take_([this](const wire::Header& h, std::uint64_t length) {
          return scheduler_.RefusalOfLarge(h, length);
        }) {}

  static constexpr std::size_t kPending = std::size_t{4} << 20;  // a share of 1 MiB
  // No bound on replies: nothing writes them out here (the queue has no fd),
  // and this rig checks the calls' charges alone.
  static constexpr std::size_t kReplies = std::numeric_limits<std::size_t>::max();

  // Sends one call, taking input as the loop would while it goes.
  void Send(const wire::Buffer& call, int fds) {
    std::vector<int> to_send;
    for (int i = 0; i < fds; ++i) to_send.push_back(::dup(devnull_.get()));
    std::size_t done = 0;
    while (done < call.size()) {
      const ssize_t n = SendSome(call.data() + done, call.size() - done,
                                 done == 0 ? to_send : std::vector<int>{});
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else {
        Pump();
      }
    }
    for (int fd : to_send) ::close(fd);
    Pump();
  }

  void FinishJob() {
    if (with_worker_) {
      Done d;
      d.sender = with_worker_->sender;
      if (with_worker_->call) d.call_bytes = with_worker_->call->size();
      with_worker_.reset();
      scheduler_.Finished(std::move(d));
    }
    with_worker_ = scheduler_.NextJob();
  }

  void Leave(const std::string& sender) { scheduler_.SenderGone(sender); }

  // Lets the worker finish everything there is.
  void Drain() {
    Pump();
    for (int i = 0; i < 100000 && (with_worker_ || !scheduler_.idle()); ++i) FinishJob();
  }

  const Scheduler& scheduler() const { return scheduler_; }
  const Ledger& pending() const { return pending_; }

 private:
  ssize_t SendSome(const std::uint8_t* p, std::size_t n, const std::vector<int>& fds) {
    return testing_support::SendWithFds(pair_.second.get(), p, n, fds, MSG_DONTWAIT);
  }

  void Pump() {
    while (in_.ReadOnce(std::size_t{256} << 10) == InputStream::ReadStatus::kData) {
      for (;;) {
        auto next = NextMessage(in_, out_.batch(), serials_, may_take_);
        ASSERT_FALSE(next.failed()) << next.error().message;
        if (next.not_yet()) break;
        const auto& [bytes, h] = *next;
        std::optional<std::vector<UnixFd>> fds = in_.TakeFds(h.unix_fds);
        ASSERT_TRUE(fds.has_value());
        scheduler_.TakeCall(FrontMessage(in_, bytes, h), std::move(*fds));
      }
      in_.Compact();
    }
  }

  std::pair<util::UniqueFd, util::UniqueFd> pair_;
  util::UniqueFd devnull_{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
  Serials serials_;
  InputStream in_;
  OutputQueue out_;
  Ledger pending_;
  Quotas quotas_;
  Scheduler scheduler_;
  MayTake may_take_;
  std::optional<Job> with_worker_;
};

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
