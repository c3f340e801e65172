// When the loop lets calls gather, and for how long: driven by a simulated
// clock, read by read, with the calls each read brings depending on how
// long it waited first.
#include "bus/loop/gather.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace bus::loop {
namespace {

using namespace std::chrono_literals;
using Clock = Gathering::Clock;
constexpr std::size_t kShort = 0, kFirst = Gathering::kFirstLevel,
                      kLong = Gathering::kWaits.size() - 1;
using PerWait = std::array<std::uint64_t, Gathering::kWaits.size()>;

// The same number of calls whatever the wait.
constexpr PerWait All(std::uint64_t calls) {
  PerWait each{};
  each.fill(calls);
  return each;
}
// `calls` with the shortest wait, `fewer` with any longer one.
constexpr PerWait OnlyShortest(std::uint64_t calls, std::uint64_t fewer) {
  PerWait each = All(fewer);
  each[kShort] = calls;
  return each;
}

// A caller's traffic as the loop sees it: a read every `every`, bringing
// `ordinary` calls, or gathered[i] calls when it waited kWaits[i] first.
struct Traffic {
  Clock::duration every = 100us;
  std::uint64_t ordinary = 4;
  PerWait gathered = All(4);
  bool pipelined = true;
};

// What the policy said at one read: the index of the wait it asked for, or
// kNone.
constexpr std::size_t kNone = 99;
using Said = std::vector<std::size_t>;

class GatheringTest : public ::testing::Test {
 protected:
  Said Run(const Traffic& t, Clock::duration how_long) {
    Said said;
    for (const Clock::time_point end = now_ + how_long; now_ < end; now_ += t.every) {
      std::size_t wait = kNone;
      if (gathering_.Now(now_)) {
        wait = 0;
        while (Gathering::kWaits[wait] != gathering_.wait()) ++wait;
      }
      said.push_back(wait);
      gathering_.Took(now_, wait == kNone ? t.ordinary : t.gathered[wait], t.pipelined);
    }
    return said;
  }
  // How many reads waited: any wait, or the given one.
  static std::size_t Waited(const Said& said, std::size_t wait = kNone) {
    std::size_t n = 0;
    for (std::size_t s : said) n += wait == kNone ? s != kNone : s == wait;
    return n;
  }
  static constexpr std::size_t kReadsPerWindow = Gathering::kWindow / 100us;

  Gathering gathering_;
  Clock::time_point now_{};
};

TEST_F(GatheringTest, CallersThatWaitForEachReplyAreNeverMadeToWait) {
  const Traffic waiting{.gathered = All(40), .pipelined = false};
  EXPECT_EQ(Waited(Run(waiting, 1s)), 0u);
}

TEST_F(GatheringTest, GathersWhileItTakesAsManyCallsAndTriesLongerAfterEachHold) {
  // Gathering brings the same rate: the bus, not the caller's window, is
  // the bound.
  const Traffic deep;
  // A gathered window (the read that shows the caller opens it), then an
  // ordinary one (its first read ends the gathered window).
  Said said = Run(deep, Gathering::kWindow);
  EXPECT_EQ(Waited(said, kFirst), said.size() - 1);
  EXPECT_EQ(Waited(Run(deep, Gathering::kWindow)), 0u);
  // Each verdict holds; then both windows again, one wait longer, up to the
  // longest.
  for (std::size_t level = kFirst; level < kLong; ++level) {
    said = Run(deep, Gathering::kHold);
    EXPECT_EQ(Waited(said, level), said.size()) << "wait " << level;
    said = Run(deep, Gathering::kWindow);
    EXPECT_EQ(Waited(said, level + 1), said.size()) << "wait " << level + 1;
    EXPECT_EQ(Waited(Run(deep, Gathering::kWindow)), 0u);
  }
  said = Run(deep, Gathering::kHold + Gathering::kWindow);
  EXPECT_EQ(Waited(said, kLong), said.size());
}

TEST_F(GatheringTest, AWaitThatCostsCallsIsTriedShorterAndALongerOneAgainAfterTheHold) {
  // Only the shortest wait keeps the calls per second.
  const Traffic middling{.ordinary = 4, .gathered = OnlyShortest(4, 3)};
  Said said = Run(middling, 2 * Gathering::kWindow);  // the first wait, ordinary
  // Each shorter wait at once, against the same ordinary window; but for
  // the first, each window begins with the read that ends the one before.
  for (std::size_t wait = kFirst; wait-- > 0;) {
    said = Run(middling, Gathering::kWindow);
    EXPECT_EQ(Waited(said, wait), said.size() - (wait + 1 < kFirst)) << "wait " << wait;
  }
  // The shortest paid: it holds (from the read that ended its window);
  // then the next longer one is measured.
  said = Run(middling, Gathering::kHold);
  EXPECT_EQ(Waited(said, kShort), said.size() - 1);
  said = Run(middling, Gathering::kWindow);
  EXPECT_EQ(Waited(said, kShort + 1), said.size());
}

TEST_F(GatheringTest, StopsWhenEveryWaitTakesFewerCallsAndTriesAgainLater) {
  // Gathering drains a shallow window: fewer calls per second.
  const Traffic shallow{.ordinary = 4, .gathered = All(3)};
  // The first wait, an ordinary window, then each shorter wait.
  const Said first = Run(shallow, (kFirst + 2) * Gathering::kWindow);
  // Not the read that shows the caller, nor those that end the first and
  // the last window of the shorter waits.
  EXPECT_EQ(Waited(first), (kFirst + 1) * kReadsPerWindow - 2);
  EXPECT_EQ(Waited(Run(shallow, Gathering::kHold)), 0u);
  // Measured again after the hold, with the shortest wait.
  const Said retry = Run(shallow, Gathering::kWindow);
  EXPECT_EQ(Waited(retry, kShort), retry.size());
  EXPECT_EQ(Waited(Run(shallow, Gathering::kWindow + Gathering::kHold)), 0u);
}

TEST(Gathering, AllowsForNoiseAndNoMore) {
  struct Case {
    std::uint64_t gathered, ordinary;
    bool kept;
  };
  for (const Case c :
       {Case{100, 100, true}, Case{99, 100, true}, Case{97, 100, false}, Case{80, 100, false}}) {
    Gathering g;
    Clock::time_point t{};
    // Reads every 10 us: the read that shows the caller, the rest of a
    // gathered window, then an ordinary one. So many that the read ending
    // each window is lost in the noise.
    EXPECT_FALSE(g.Now(t));
    g.Took(t, c.gathered, true);
    for (t += 10us; t < Clock::time_point{} + Gathering::kWindow; t += 10us) {
      EXPECT_TRUE(g.Now(t));
      g.Took(t, c.gathered, true);
    }
    for (; t < Clock::time_point{} + 2 * Gathering::kWindow; t += 10us) {
      EXPECT_FALSE(g.Now(t));
      g.Took(t, c.ordinary, true);
    }
    // Kept, the wait goes on; refused, a shorter one is tried.
    EXPECT_TRUE(g.Now(t));
    EXPECT_EQ(g.wait() == Gathering::kWaits[kFirst], c.kept)
        << c.gathered << " calls gathered against " << c.ordinary;
  }
}

TEST(Gathering, CountsWhatTheLastWaitLeftForTheGatheredWindow) {
  // Every read brings 4 calls, but the calls of the gathered window's last
  // wait are still in the socket when it ends: the next read takes them.
  // Counted for the ordinary window, they would make the wait look costly.
  Gathering g;
  Clock::time_point t{};
  g.Took(t, 4, true);
  for (t += 100us; t < Clock::time_point{} + Gathering::kWindow; t += 100us) {
    ASSERT_TRUE(g.Now(t));
    g.Took(t, 4, true);
  }
  ASSERT_FALSE(g.Now(t));
  g.Took(t, 40, true);
  for (t += 100us; t < Clock::time_point{} + 2 * Gathering::kWindow; t += 100us) {
    ASSERT_FALSE(g.Now(t));
    g.Took(t, 4, true);
  }
  EXPECT_TRUE(g.Now(t));
  EXPECT_EQ(g.wait(), Gathering::kWaits[kFirst]);
}

TEST_F(GatheringTest, AQuietLoopGathersOnlyToMeasure) {
  // Fewer calls in the gathered window than make wake-ups matter: it is
  // not compared, and the hold follows at once.
  const Traffic quiet{.every = 1ms, .ordinary = 2, .gathered = All(2)};
  const Said said = Run(quiet, Gathering::kWindow + Gathering::kHold);
  EXPECT_EQ(Waited(said), Gathering::kWindow / quiet.every - 1);
}

TEST_F(GatheringTest, EndsAsSoonAsTheCallerStopsSendingAhead) {
  Run(Traffic{}, Gathering::kWindow / 2);
  ASSERT_TRUE(gathering_.Now(now_));
  // One call at a time from now on: within a window, nothing gathers
  // any more, and nothing measures.
  const Traffic waiting{.ordinary = 1, .gathered = All(1), .pipelined = false};
  Run(waiting, Gathering::kWindow + waiting.every);
  EXPECT_EQ(Waited(Run(waiting, Gathering::kHold + 2 * Gathering::kWindow)), 0u);
}

}  // namespace
}  // namespace bus::loop
