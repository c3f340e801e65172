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
//
// A large run can also be written before the arena is at hand: a Block is
// one mapping of its own, filled by its owner (without whatever lock guards
// the arena) and then adopted as a chunk in one step.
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

  /// One mapping for one run, made and filled outside an arena, then handed
  /// to one (Adopt). Locked and kept out of core dumps as a locking arena's
  /// chunks are; wiped and unmapped if it is never adopted.
  class Block {
   public:
    Block() = default;
    /// Maps size bytes; lock_memory as the arena's flag. Throws bad_alloc.
    Block(std::size_t size, bool lock_memory);
    ~Block();
    Block(Block&& other) noexcept;
    Block& operator=(Block&& other) noexcept;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return data_ == nullptr; }

   private:
    friend class Arena;
    void Release();

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;      // the bytes of the run
    std::size_t mapped_ = 0;    // the bytes mapped: size, at least one
    bool lock_memory_ = false;  // wipe before unmapping
    bool locked_ = false;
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
  /// Takes block's mapping as a chunk of its own, holding block.size()
  /// bytes at the returned Ref. block must have been mapped with this
  /// arena's lock_memory. On failure (bad_alloc) block keeps its mapping.
  Ref Adopt(Block& block);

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
  Chunk& AddChunk(Block& block, std::size_t used);

  bool lock_memory_;
  std::size_t max_chunk_;
  std::size_t next_chunk_;  // the size of the next shared chunk
  std::vector<Chunk> chunks_;
  std::size_t current_ = 0;  // the chunk small runs go into
  std::size_t mapped_ = 0;
  std::size_t locked_ = 0;
};

}  // namespace secret
