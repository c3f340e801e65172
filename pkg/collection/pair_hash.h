// The hash of the item index: keyed, so that which attribute pairs share a
// slot cannot be worked out outside this process.
//
// With a hash every process shares (std::hash), a caller can search offline
// for keys that all land in one run of slots and make each insertion walk
// that whole run: storing n such keys costs n^2. SipHash-2-4 with a secret
// key drawn from the kernel leaves only blind guessing, which finds no
// more collisions than ordinary keys have.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace collection {

class PairHash {
 public:
  static constexpr std::size_t kKeyBytes = 16;
  using Key = std::array<std::uint8_t, kKeyBytes>;

  explicit PairHash(const Key& key) : key_(key) {}

  /// A hash with a key of its own, drawn from the kernel's random source
  /// (getrandom(2)).
  static PairHash FromKernel();
  /// The one this process's stores use, drawn once at its first use.
  static const PairHash& ForProcess();

  /// The hash of an encoded pair: bytes that tell key and value apart
  /// (lengths before each), so that no two pairs share them.
  std::uint64_t operator()(std::span<const std::uint8_t> pair) const;

 private:
  Key key_;
};

}  // namespace collection
