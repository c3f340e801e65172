// Who may be held: the one admission rule, for calls held at start-up and
// while serving, case by case against a budget of 4 MiB (a share of 1 MiB,
// a light call's overflow of 256 KiB) and 64 fds (a share of one message's
// most, 253).
#include "bus/loop/budgets.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bus::loop {
namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = kKiB * kKiB;

struct Held {
  const char* sender;
  std::size_t bytes;
  std::size_t fds;
};

struct Case {
  const char* what;
  std::vector<Held> held;  // charged first, each by ChargeCall
  Held call;
  bool sender_has_work;
  const char* refusal;  // the message; nullptr when it may be held
};

const Case kCases[] = {
    {"a call within the share, nothing else held", {}, {":1.1", 900 * kKiB, 0}, false, nullptr},
    {"a heavy call that fills the budget exactly",
     {{":1.1", 1 * kMiB, 0}, {":1.2", 1 * kMiB, 0}, {":1.3", 1 * kMiB, 0}},
     {":1.4", 1 * kMiB, 0},
     false,
     nullptr},
    {"a heavy call past the budget, within its share",
     {{":1.1", 1 * kMiB, 0}, {":1.2", 1 * kMiB, 0}, {":1.3", 1 * kMiB, 0}, {":1.4", 512 * kKiB, 0}},
     {":1.5", 600 * kKiB, 0},
     false,
     "too much work is waiting"},
    {"a light call past the budget, within the overflow",
     {{":1.1", 1 * kMiB, 0}, {":1.2", 1 * kMiB, 0}, {":1.3", 1 * kMiB, 0}, {":1.4", 1 * kMiB, 0}},
     {":1.5", 60 * kKiB, 0},
     false,
     nullptr},
    {"a light call past the overflow",
     {{":1.1", 1 * kMiB, 0},
      {":1.2", 1 * kMiB, 0},
      {":1.3", 1 * kMiB, 0},
      {":1.4", 1 * kMiB, 0},
      {":1.5", 60 * kKiB, 0},
      {":1.6", 60 * kKiB, 0},
      {":1.7", 60 * kKiB, 0},
      {":1.8", 60 * kKiB, 0}},
     {":1.9", 60 * kKiB, 0},
     false,
     "too much work is waiting"},
    {"past its own share",
     {{":1.1", 900 * kKiB, 0}},
     {":1.1", 200 * kKiB, 0},
     false,
     "too much of this caller's work is waiting"},
    {"the one large call, from a sender holding nothing",
     {{":1.2", 900 * kKiB, 0}},
     {":1.1", 5 * kMiB, 0},
     false,
     nullptr},
    {"a large call from a sender with work charged nowhere",
     {},
     {":1.1", 5 * kMiB, 0},
     true,
     "too much of this caller's work is waiting"},
    {"a second large call while one is held",
     {{":1.2", 5 * kMiB, 0}},
     {":1.1", 5 * kMiB, 0},
     false,
     "too much of this caller's work is waiting"},
    {"fds within the share", {{":1.1", 10, 252}}, {":1.1", 10, 1}, false, nullptr},
    {"fds past the share",
     {{":1.1", 10, 253}},
     {":1.1", 10, 1},
     false,
     "too much of this caller's work is waiting"},
};

TEST(Quotas, EachCallIsHeldOrRefusedByTheOneRule) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Ledger pending;
    Quotas quotas(Budgets{4 * kMiB, 32 * kMiB, 64}, pending);
    std::vector<CallCharge> charges;
    for (const Held& h : c.held) charges.push_back(quotas.ChargeCall(h.sender, h.bytes, h.fds));
    const std::optional<BusError> refusal =
        quotas.RefusalToHold(c.call.sender, c.call.bytes, c.call.fds, c.sender_has_work);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(refusal.has_value()) << refusal->message;
    } else {
      ASSERT_TRUE(refusal.has_value());
      EXPECT_EQ(refusal->name, errors::kLimitsExceeded);
      EXPECT_EQ(refusal->message, c.refusal);
    }
  }
}

// Results find room while the whole stays within the budget, and always
// when nothing else held could make room.
TEST(Quotas, ResultsFindRoomWithinTheBudgetOrWhenNothingElseIsAtWork) {
  Ledger pending;
  Quotas quotas(Budgets{4 * kMiB, 32 * kMiB, 64}, pending);
  const Charge held = quotas.ChargeResults(":1.1", 3 * kMiB);
  EXPECT_TRUE(quotas.RoomForResults(1 * kMiB, false));
  EXPECT_FALSE(quotas.RoomForResults(1 * kMiB + 1, false));
  EXPECT_TRUE(quotas.RoomForResults(8 * kMiB, true));
  // Reading stops only past the overflow.
  EXPECT_TRUE(quotas.MayRead(0, 0, 0));
  const Charge more = quotas.ChargeResults(":1.2", 2 * kMiB);
  EXPECT_FALSE(quotas.MayRead(0, 0, 0));
}

}  // namespace
}  // namespace bus::loop
