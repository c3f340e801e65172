/*
 * Hands out runs of bytes from anonymous mappings that live until the destructor. Store and
 * Reserve get room through ChunkFor, which picks or maps a chunk; the Ref they fill in is a chunk
 * index and an offset, and Get turns it back into a view. Run lengths are not kept here, so the
 * caller must give Get the size it stored.
 */
#include "pkg/secret/arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace secret {

Arena::Arena(bool lock_memory, std::size_t max_chunk)
    : lock_memory_(lock_memory),
      max_chunk_(max_chunk),
      next_chunk_(std::min(kFirstChunk, max_chunk)) {}

Arena::~Arena() {
  for (Chunk& c : chunks_) {
    // Decided by lock_memory_, not c.locked, so a chunk that was refused its lock is wiped too.
    // Wiping comes before munlock, while locked pages still cannot be swapped.
    if (lock_memory_) ::explicit_bzero(c.data, c.used);
    if (c.locked) ::munlock(c.data, c.size);
    ::munmap(c.data, c.size);
  }
}

Arena::Chunk& Arena::ChunkFor(std::size_t size) {
  if (!chunks_.empty()) {
    Chunk& cur = chunks_[current_];
    if (cur.size - cur.used >= size) return cur;
  }
  // A run larger than a chunk gets a mapping of its own; small runs start a
  // new shared chunk.
  const bool own = size > max_chunk_ / 4;
  std::size_t map_size = size;
  // With max_chunk_ at 1 MiB, a first run of 100 KiB doubles 16 KiB up to 128 KiB, maps that, and
  // leaves 256 KiB for the next shared chunk.
  if (!own) {
    while (next_chunk_ < size) next_chunk_ *= 2;
    map_size = next_chunk_;
    next_chunk_ = std::min(next_chunk_ * 2, max_chunk_);
  }
  void* p = ::mmap(nullptr, map_size == 0 ? 1 : map_size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  Chunk chunk{static_cast<std::uint8_t*>(p), map_size == 0 ? 1 : map_size, 0, false};
  if (lock_memory_) {
    ::madvise(chunk.data, chunk.size, MADV_DONTDUMP);
    // Over the limit or not permitted: this chunk is ordinary memory.
    if (::mlock(chunk.data, chunk.size) == 0) {
      chunk.locked = true;
      locked_ += chunk.size;
    }
  }
  mapped_ += chunk.size;
  chunks_.push_back(chunk);
  // A mapping made for one large run leaves current_ alone, so small runs go on filling the shared
  // chunk.
  if (!own) current_ = chunks_.size() - 1;
  return chunks_.back();
}

std::uint8_t* Arena::Reserve(std::size_t size, Ref& ref) {
  // The reference points into chunks_ and holds only until the next push_back, so it is used at
  // once and the Ref keeps an index instead.
  Chunk& c = ChunkFor(size);
  ref.chunk = static_cast<std::uint32_t>(&c - chunks_.data());
  ref.offset = static_cast<std::uint32_t>(c.used);
  c.used += size;
  return c.data + ref.offset;
}

Arena::Ref Arena::Store(std::span<const std::uint8_t> bytes) {
  Ref ref;
  if (bytes.empty()) return ref;
  std::uint8_t* dst = Reserve(bytes.size(), ref);
  std::memcpy(dst, bytes.data(), bytes.size());
  return ref;
}

std::span<const std::uint8_t> Arena::Get(Ref ref, std::size_t size) const {
  // An empty run has the Ref {0, 0}, which may name no chunk at all, so chunks_ must not be
  // touched.
  if (size == 0) return {};
  return {chunks_[ref.chunk].data + ref.offset, size};
}

}  // namespace secret
