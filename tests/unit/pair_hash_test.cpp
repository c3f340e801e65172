// The item index's keyed hash: SipHash-2-4 itself, and a key of its own for
// every draw, so that no two processes agree on which pairs collide.
#include "pkg/collection/pair_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace collection {
namespace {

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(PairHash, IsSipHash24) {
  // The reference vectors of the SipHash paper (Aumasson and Bernstein,
  // appendix A): key 00..0f, messages 00..(n-1).
  PairHash::Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  const PairHash hash(key);
  struct Case {
    std::size_t length;
    std::uint64_t want;
  };
  const Case cases[] = {
      {0, 0x726fdb47dd0e0e31ULL},
      {1, 0x74f839c593dc67fdULL},
      {8, 0x93f5f5799a932462ULL},
      {15, 0xa129ca6149be45e5ULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length));
    std::vector<std::uint8_t> message(c.length);
    for (std::size_t i = 0; i < c.length; ++i) message[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(hash(message), c.want);
  }
}

TEST(PairHash, EachKeyFromTheKernelHashesDifferently) {
  const PairHash first = PairHash::FromKernel();
  const PairHash second = PairHash::FromKernel();
  // 64 bits each: equal by chance about once in 2^64.
  for (const char* pair : {"\x01k\x01v",
                           "\x03"
                           "app\x05value",
                           ""}) {
    SCOPED_TRACE(pair);
    EXPECT_NE(first(Bytes(pair)), second(Bytes(pair)));
    EXPECT_EQ(first(Bytes(pair)), first(Bytes(pair)));
  }
  EXPECT_EQ(PairHash::ForProcess()(Bytes("x")), PairHash::ForProcess()(Bytes("x")));
}

}  // namespace
}  // namespace collection
