// When the loop lets calls gather: driven by a simulated clock, read by
// read, with the calls each read brings depending on whether it gathered.
#include "bus/loop/gather.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bus::loop {
namespace {

using namespace std::chrono_literals;
using Clock = Gathering::Clock;

// A caller's traffic as the loop sees it: a read every `every`, bringing
// `ordinary` calls, or `gathered` calls when the read gathered first.
struct Traffic {
  Clock::duration every = 100us;
  std::uint64_t ordinary = 2;
  std::uint64_t gathered = 2;
  bool pipelined = true;
};

class GatheringTest : public ::testing::Test {
 protected:
  // Runs traffic for `how_long`; what the policy said at each read.
  std::vector<bool> Run(const Traffic& t, Clock::duration how_long) {
    std::vector<bool> said;
    for (const Clock::time_point end = now_ + how_long; now_ < end; now_ += t.every) {
      const bool gather = gathering_.Now(now_);
      said.push_back(gather);
      gathering_.Took(now_, gather ? t.gathered : t.ordinary, t.pipelined);
    }
    return said;
  }
  static std::size_t Gathered(const std::vector<bool>& said) {
    std::size_t n = 0;
    for (bool b : said) n += b;
    return n;
  }

  Gathering gathering_;
  Clock::time_point now_{};
};

TEST_F(GatheringTest, CallersThatWaitForEachReplyAreNeverMadeToWait) {
  const Traffic waiting{.ordinary = 4, .gathered = 40, .pipelined = false};
  EXPECT_EQ(Gathered(Run(waiting, 1s)), 0u);
}

TEST_F(GatheringTest, GathersWhileItTakesAsManyCallsAndMeasuresAgainAfterTheHold) {
  // Gathering brings the same rate: the bus, not the caller's window, is
  // the bound.
  const Traffic deep{.ordinary = 4, .gathered = 4};
  // A gathered window (the read that shows the caller opens it), then an
  // ordinary one.
  std::vector<bool> said = Run(deep, Gathering::kWindow);
  EXPECT_EQ(Gathered(said), said.size() - 1);
  EXPECT_EQ(Gathered(Run(deep, Gathering::kWindow)), 0u);
  // The verdict holds; then both windows again, and gathering again.
  said = Run(deep, Gathering::kHold + Gathering::kWindow);
  EXPECT_EQ(Gathered(said), said.size());
  EXPECT_EQ(Gathered(Run(deep, Gathering::kWindow)), 0u);
  said = Run(deep, Gathering::kWindow);
  EXPECT_EQ(Gathered(said), said.size());
}

TEST_F(GatheringTest, StopsWhenGatheringTakesFewerCallsAndTriesAgainLater) {
  // Gathering drains a shallow window: fewer calls per second.
  const Traffic shallow{.ordinary = 4, .gathered = 3};
  std::vector<bool> said = Run(shallow, 2 * Gathering::kWindow);
  EXPECT_EQ(Gathered(said), said.size() / 2 - 1);  // the gathered window only
  EXPECT_EQ(Gathered(Run(shallow, Gathering::kHold)), 0u);
  // Measured again after the hold: a gathered window, then an ordinary one.
  said = Run(shallow, Gathering::kWindow);
  EXPECT_EQ(Gathered(said), said.size());
  EXPECT_EQ(Gathered(Run(shallow, Gathering::kWindow + Gathering::kHold)), 0u);
}

TEST(Gathering, AllowsForNoiseAndNoMore) {
  struct Case {
    std::uint64_t gathered, ordinary;
    bool kept;
  };
  for (const Case c :
       {Case{100, 100, true}, Case{96, 100, true}, Case{94, 100, false}, Case{80, 100, false}}) {
    Gathering g;
    Clock::time_point t{};
    // Reads every 100 us: the read that shows the caller, the rest of a
    // gathered window, then an ordinary one.
    EXPECT_FALSE(g.Now(t));
    g.Took(t, c.gathered, true);
    for (t += 100us; t < Clock::time_point{} + Gathering::kWindow; t += 100us) {
      EXPECT_TRUE(g.Now(t));
      g.Took(t, c.gathered, true);
    }
    for (; t < Clock::time_point{} + 2 * Gathering::kWindow; t += 100us) {
      EXPECT_FALSE(g.Now(t));
      g.Took(t, c.ordinary, true);
    }
    EXPECT_EQ(g.Now(t), c.kept) << c.gathered << " calls gathered against " << c.ordinary;
  }
}

TEST_F(GatheringTest, AQuietLoopGathersOnlyToMeasure) {
  // Fewer calls in the gathered window than make wake-ups matter: it is
  // not compared, and the hold follows at once.
  const Traffic quiet{.every = 1ms, .ordinary = 2, .gathered = 2};
  const std::vector<bool> said = Run(quiet, Gathering::kWindow + Gathering::kHold);
  EXPECT_EQ(Gathered(said), Gathering::kWindow / quiet.every - 1);
}

TEST_F(GatheringTest, EndsAsSoonAsTheCallerStopsSendingAhead) {
  const Traffic deep{.ordinary = 4, .gathered = 4};
  Run(deep, Gathering::kWindow / 2);
  ASSERT_TRUE(gathering_.Now(now_));
  // One call at a time from now on: within a window, nothing gathers
  // any more, and nothing measures.
  const Traffic waiting{.ordinary = 1, .gathered = 1, .pipelined = false};
  Run(waiting, Gathering::kWindow + waiting.every);
  EXPECT_EQ(Gathered(Run(waiting, Gathering::kHold + 2 * Gathering::kWindow)), 0u);
}

}  // namespace
}  // namespace bus::loop
