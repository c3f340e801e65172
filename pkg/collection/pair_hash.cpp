#include "pkg/collection/pair_hash.h"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace collection {

static_assert(PairHash::kKeyBytes == crypto_shorthash_siphash24_KEYBYTES);

PairHash PairHash::FromKernel() {
  // getrandom rather than libsodium's randombytes: that would need
  // sodium_init, which may open /dev/urandom; the hash itself needs no
  // initialisation. 16 bytes come whole once the pool is ready; the loop
  // covers a signal while it waits for that.
  Key key;
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::getrandom(key.data() + got, key.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Linux has had getrandom since 3.17: a store without a secret key
      // would be open to the collisions this hash exists to prevent.
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  return PairHash(key);
}

const PairHash& PairHash::ForProcess() {
  static const PairHash hash = FromKernel();
  return hash;
}

std::uint64_t PairHash::operator()(std::span<const std::uint8_t> pair) const {
  // libsodium's crypto_shorthash_siphash24 is SipHash-2-4 (Aumasson and
  // Bernstein), the keyed hash made for hash tables under attack.
  unsigned char out[crypto_shorthash_siphash24_BYTES];
  crypto_shorthash_siphash24(out, pair.data(), pair.size(), key_.data());
  // Read as little-endian, as SipHash's reference does: the same value on
  // every host.
  std::uint64_t h = 0;
  for (std::size_t i = sizeof out; i > 0; --i) h = (h << 8) | out[i - 1];
  return h;
}

}  // namespace collection
