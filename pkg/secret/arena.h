// Append-only byte storage in large chunks: a few bytes of bookkeeping per
// stored run instead of a heap block each. The store never deletes, so
// nothing is ever handed back before the arena goes.
//
// A locking arena keeps its chunks locked in memory (never swapped) while
// the process's memory-lock limit allows, excluded from core dumps, and
// wiped when the arena is destroyed. Where locking is refused it falls back
// quietly to ordinary memory.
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

  explicit Arena(bool lock_memory, std::size_t chunk_size = std::size_t{1} << 20);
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
  bool lock_refused_ = false;  // stop asking once the limit is reached
  std::size_t chunk_size_;
  std::vector<Chunk> chunks_;
  std::size_t current_ = 0;  // the chunk small runs go into
  std::size_t mapped_ = 0;
  std::size_t locked_ = 0;
};

}  // namespace secret
