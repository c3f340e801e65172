#include "bench/colliding_keys.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace bench {
namespace {

constexpr std::uint32_t kMask = (1U << kCollidingBits) - 1;
constexpr std::uint32_t kTarget = 0;  // the shared low bits: any value will do
constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::size_t kRadix = 36;

// The cache's first line: what the keys were found for. A different hash
// (another libstdc++) or other bits make the cache stale.
std::string CacheHeader() {
  char line[96];
  std::snprintf(line, sizeof line, "old-pair-hash bits=%u target=%u check=%08x", kCollidingBits,
                kTarget, OldPairHash("k0123456789", "v"));
  return line;
}

bool Collides(std::string_view key) {
  return key.size() == kKeyLength && (OldPairHash(key, "v") & kMask) == kTarget;
}

std::vector<std::string> ReadCache(const std::string& path, std::size_t count) {
  std::ifstream in(path);
  std::string line;
  std::vector<std::string> keys;
  if (!std::getline(in, line) || line != CacheHeader()) return keys;
  while (keys.size() < count && std::getline(in, line)) {
    if (!Collides(line)) return {};
    keys.push_back(line);
  }
  return keys;
}

void WriteCache(const std::string& path, const std::vector<std::string>& keys) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  const std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << CacheHeader() << '\n';
    for (const std::string& k : keys) out << k << '\n';
    if (!out) {
      std::fprintf(stderr, "memsecretd-bench: cannot write %s\n", partial.c_str());
      return;
    }
  }
  std::filesystem::rename(partial, path, ec);
}

// Thread t walks the keys "k" + kDigits[t] + nine base-36 digits, counting
// up in place: no formatting per candidate, and no two threads meet.
std::vector<std::string> Search(std::size_t count, unsigned threads, double max_seconds) {
  threads = std::clamp<unsigned>(threads, 1, kRadix);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(max_seconds));
  std::atomic<std::size_t> found{0};
  std::mutex mu;
  std::vector<std::string> keys;
  {
    std::vector<std::jthread> workers;
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        std::string key(kKeyLength, '0');
        key[0] = 'k';
        key[1] = kDigits[t];
        std::vector<std::string> mine;
        for (std::uint64_t n = 1; found.load(std::memory_order_relaxed) < count; ++n) {
          if (Collides(key)) {
            mine.push_back(key);
            found.fetch_add(1, std::memory_order_relaxed);
          }
          // The next key: add one to the last nine digits.
          for (std::size_t i = kKeyLength - 1; i >= 2; --i) {
            const char* d = std::find(kDigits, kDigits + kRadix, key[i]);
            if (d + 1 < kDigits + kRadix) {
              key[i] = d[1];
              break;
            }
            key[i] = '0';
          }
          if (n % (1U << 22) == 0 && std::chrono::steady_clock::now() > deadline) break;
        }
        std::lock_guard lock(mu);
        keys.insert(keys.end(), mine.begin(), mine.end());
      });
    }
  }
  std::sort(keys.begin(), keys.end());
  if (keys.size() > count) keys.resize(count);
  return keys;
}

}  // namespace

// Copied from the index's hash as it was before it was keyed; the benchmark
// keeps it so that the flood stays reproducible whatever the daemon uses.
std::uint32_t OldPairHash(std::string_view key, std::string_view value) {
  std::uint64_t h = std::hash<std::string_view>{}(key);
  h ^= std::uint64_t{std::hash<std::string_view>{}(value)} + 0x9e3779b97f4a7c15ULL + (h << 6) +
       (h >> 2);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

std::vector<std::string> CollidingKeys(std::size_t count, const std::string& cache_file,
                                       unsigned threads, double max_seconds) {
  std::vector<std::string> keys = ReadCache(cache_file, count);
  if (keys.size() == count) return keys;
  std::fprintf(stderr,
               "memsecretd-bench: searching %zu colliding keys on %u threads (at most %.0f s; "
               "kept in %s)\n",
               count, threads, max_seconds, cache_file.c_str());
  const auto start = std::chrono::steady_clock::now();
  keys = Search(count, threads, max_seconds);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "memsecretd-bench: %zu colliding keys found in %.0f s\n", keys.size(), took);
  if (keys.size() == count) WriteCache(cache_file, keys);
  return keys;
}

std::vector<std::string> OrdinaryKeys(std::size_t count) {
  std::vector<std::string> keys;
  keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string digits = std::to_string(i);
    keys.push_back(
        "k" + std::string(kKeyLength - 1 - std::min(digits.size(), kKeyLength - 1), '0') + digits);
  }
  return keys;
}

std::string DefaultKeyCache() {
  std::string dir;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0') {
    dir = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    dir = std::string(home) + "/.cache";
  } else {
    dir = "/tmp";
  }
  return dir + "/memsecretd/colliding-keys.txt";
}

}  // namespace bench
