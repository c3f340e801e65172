// Append-only byte storage in large chunks: a few bytes of bookkeeping per
// stored run instead of a heap block each. The store never deletes, so
// nothing is ever handed back before the arena goes.
//
// A locking arena keeps its chunks locked in memory (never swapped) while
// the process's memory-lock limit allows, excluded from core dumps, and
// wiped when the arena is destroyed. Each chunk asks for its own lock: one
// refused (a large run past the limit, say) leaves the next ones free to
// try, and where locking is refused a chunk is ordinary memory. Chunks start
// small, so that even a small limit locks the first secrets, and double up
// to max_chunk, so that a large store needs few mappings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace secret {

class Arena {
 public:
  /// Where a stored run of bytes lives.
  struct Ref {
    std::uint32_t chunk = 0;
    std::uint32_t offset = 0;
  };

  static constexpr std::size_t kFirstChunk = std::size_t{16} << 10;
  explicit Arena(bool lock_memory, std::size_t max_chunk = std::size_t{1} << 20);
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  /// Copies bytes in; the Ref and the size find them again.
  Ref Store(std::span<const std::uint8_t> bytes);
  /// Reserves size bytes and returns where they are, for writing in place.
  std::uint8_t* Reserve(std::size_t size, Ref& ref);
  std::span<const std::uint8_t> Get(Ref ref, std::size_t size) const;

  /// Bytes mapped, and how many of them are locked in memory.
  std::size_t mapped_bytes() const { return mapped_; }
  std::size_t locked_bytes() const { return locked_; }

 private:
  struct Chunk {
    std::uint8_t* data;
    std::size_t size;
    std::size_t used;
    bool locked;
  };
  Chunk& ChunkFor(std::size_t size);

  bool lock_memory_;
  std::size_t max_chunk_;
  std::size_t next_chunk_;  // the size of the next shared chunk
  std::vector<Chunk> chunks_;
  std::size_t current_ = 0;  // the chunk small runs go into
  std::size_t mapped_ = 0;
  std::size_t locked_ = 0;
};

}  // namespace secret
