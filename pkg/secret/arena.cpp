#include "pkg/secret/arena.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

namespace secret {

Arena::Arena(bool lock_memory, std::size_t chunk_size)
    : lock_memory_(lock_memory), chunk_size_(chunk_size) {}

Arena::~Arena() {
  for (Chunk& c : chunks_) {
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
  const bool own = size > chunk_size_ / 4;
  const std::size_t map_size = own ? size : chunk_size_;
  void* p = ::mmap(nullptr, map_size == 0 ? 1 : map_size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  Chunk chunk{static_cast<std::uint8_t*>(p), map_size == 0 ? 1 : map_size, 0, false};
  if (lock_memory_) {
    ::madvise(chunk.data, chunk.size, MADV_DONTDUMP);
    if (!lock_refused_) {
      if (::mlock(chunk.data, chunk.size) == 0) {
        chunk.locked = true;
        locked_ += chunk.size;
      } else {
        lock_refused_ = true;  // over the limit or not permitted: ordinary memory
      }
    }
  }
  mapped_ += chunk.size;
  chunks_.push_back(chunk);
  if (!own) current_ = chunks_.size() - 1;
  return chunks_.back();
}

std::uint8_t* Arena::Reserve(std::size_t size, Ref& ref) {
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
  if (size == 0) return {};
  return {chunks_[ref.chunk].data + ref.offset, size};
}

}  // namespace secret
