// The message buffer: growth on the heap and across the threshold to pages
// of its own, ConsumeFront, wiping, and moves.
#include "bus/wire/buffer.h"

#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cases.h"

namespace bus::wire {
namespace {

// A recognisable pattern: byte i is i mod 251.
void Fill(Buffer& b, std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  b.Append(bytes.data(), n);
}

void ExpectPattern(const Buffer& b, std::size_t from) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b.data()[i] != static_cast<std::uint8_t>((i + from) % 251)) {
      FAIL() << "byte " << i << " is wrong";
    }
  }
}

TEST(WireBuffer, GrowsAcrossTheOwnPagesThresholdKeepingContent) {
  Buffer b;
  EXPECT_TRUE(b.empty());
  std::size_t total = 0;
  // Appends in uneven pieces, from the heap through mmap and mremap.
  for (std::size_t piece : {1, 100, 4000, 70000, 200000, 1 << 20, 3 << 20}) {
    Fill(b, piece);
    // Each piece restarts the pattern; check the newest piece only.
    for (std::size_t i = 0; i < piece; ++i) {
      ASSERT_EQ(b.data()[total + i], static_cast<std::uint8_t>(i % 251));
    }
    total += piece;
    ASSERT_EQ(b.size(), total);
    ASSERT_GE(b.capacity(), total);
  }
  EXPECT_GT(b.capacity(), Buffer::kOwnPagesBytes);
}

TEST(WireBuffer, ResizeZeroesNewBytesAndExtendReturnsTheirStart) {
  Buffer b;
  Fill(b, 10);
  b.resize(Buffer::kOwnPagesBytes + 10);
  for (std::size_t i = 10; i < b.size(); ++i) ASSERT_EQ(b.data()[i], 0) << i;
  b.resize(4);
  EXPECT_EQ(b.size(), 4u);
  ExpectPattern(b, 0);
  std::uint8_t* at = b.Extend(3);
  EXPECT_EQ(at, b.data() + 4);
  EXPECT_EQ(b.size(), 7u);
  b.AppendZeros(2);
  EXPECT_EQ(b.data()[7], 0);
  EXPECT_EQ(b.data()[8], 0);
}

struct ConsumeCase {
  const char* name;
  std::size_t size;
  std::size_t consumed;
};

class WireBufferConsume : public ::testing::TestWithParam<ConsumeCase> {};

TEST_P(WireBufferConsume, KeepsTheRestAndWipesWhatItLeaves) {
  const ConsumeCase& c = GetParam();
  Buffer b;
  Fill(b, c.size);
  b.ConsumeFront(c.consumed);
  const std::size_t rest = c.consumed >= c.size ? 0 : c.size - c.consumed;
  ASSERT_EQ(b.size(), rest);
  ExpectPattern(b, c.consumed);
  // Everything between the new end and the old one is zero: no byte of
  // what was consumed stays behind in the buffer's memory.
  for (std::size_t i = rest; i < c.size; ++i) ASSERT_EQ(b.data()[i], 0) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, WireBufferConsume,
    ::testing::Values(ConsumeCase{"Nothing", 100, 0}, ConsumeCase{"Some", 100, 30},
                      ConsumeCase{"MostOfIt", 100, 99}, ConsumeCase{"All", 100, 100},
                      ConsumeCase{"MoreThanAll", 100, 1000},
                      ConsumeCase{"LessThanTheRest", 1000, 10},
                      ConsumeCase{"OwnPages", Buffer::kOwnPagesBytes * 2, 5000}),
    testing_support::CaseName<ConsumeCase>);

TEST(WireBuffer, WipeAndClearKeepsCapacityAndZeroesContent) {
  Buffer b;
  Fill(b, 1000);
  const std::uint8_t* data = b.data();
  const std::size_t capacity = b.capacity();
  b.WipeAndClear();
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.capacity(), capacity);
  EXPECT_EQ(b.data(), data);
  for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(data[i], 0) << i;
}

TEST(WireBuffer, ReleaseGivesEverythingBack) {
  Buffer b;
  Fill(b, Buffer::kOwnPagesBytes + 1);
  b.Release();
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_EQ(b.data(), nullptr);
  Fill(b, 10);  // usable again
  ExpectPattern(b, 0);
}

class WireBufferMove : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WireBufferMove, MovesTheMemoryItself) {
  Buffer a;
  Fill(a, GetParam());
  const std::uint8_t* data = a.data();

  Buffer b(std::move(a));
  EXPECT_EQ(b.data(), data);
  EXPECT_EQ(b.size(), GetParam());
  EXPECT_EQ(a.data(), nullptr);  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.capacity(), 0u);

  Buffer c;
  Fill(c, 5);
  c = std::move(b);
  EXPECT_EQ(c.data(), data);
  ExpectPattern(c, 0);
  EXPECT_EQ(b.data(), nullptr);  // NOLINT(bugprone-use-after-move)

  // A moved-from buffer is a usable empty one.
  Fill(a, 3);
  EXPECT_EQ(a.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(HeapAndOwnPages, WireBufferMove,
                         ::testing::Values(std::size_t{100}, Buffer::kOwnPagesBytes * 3));

}  // namespace
}  // namespace bus::wire
