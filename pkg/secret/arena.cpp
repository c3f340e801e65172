#include "pkg/secret/arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace secret {

Arena::Block::Block(std::size_t size, bool lock_memory)
    : size_(size), mapped_(size == 0 ? 1 : size), lock_memory_(lock_memory) {
  void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(p);
  if (lock_memory_) {
    ::madvise(data_, mapped_, MADV_DONTDUMP);
    // Over the limit or not permitted: this mapping is ordinary memory.
    locked_ = ::mlock(data_, mapped_) == 0;
  }
}

Arena::Block::~Block() {
  if (data_ == nullptr) return;
  if (lock_memory_) ::explicit_bzero(data_, size_);
  if (locked_) ::munlock(data_, mapped_);
  ::munmap(data_, mapped_);
}

Arena::Block::Block(Block&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(other.size_),
      mapped_(other.mapped_),
      lock_memory_(other.lock_memory_),
      locked_(other.locked_) {}

Arena::Block& Arena::Block::operator=(Block&& other) noexcept {
  Block old(std::move(*this));
  data_ = std::exchange(other.data_, nullptr);
  size_ = other.size_;
  mapped_ = other.mapped_;
  lock_memory_ = other.lock_memory_;
  locked_ = other.locked_;
  return *this;
}

void Arena::Block::Release() { data_ = nullptr; }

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

Arena::Chunk& Arena::AddChunk(Block& block, std::size_t used) {
  // Room first, so that a failure leaves the block to unmap itself; grown
  // by doubling, as push_back would.
  if (chunks_.size() == chunks_.capacity()) chunks_.reserve(2 * chunks_.size() + 1);
  chunks_.push_back(Chunk{block.data_, block.mapped_, used, block.locked_});
  block.Release();
  Chunk& chunk = chunks_.back();
  mapped_ += chunk.size;
  if (chunk.locked) locked_ += chunk.size;
  return chunk;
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
  if (!own) {
    while (next_chunk_ < size) next_chunk_ *= 2;
    map_size = next_chunk_;
  }
  Block block(map_size, lock_memory_);
  Chunk& chunk = AddChunk(block, 0);
  if (!own) {
    next_chunk_ = std::min(next_chunk_ * 2, max_chunk_);
    current_ = chunks_.size() - 1;
  }
  return chunk;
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

Arena::Ref Arena::Adopt(Block& block) {
  // A locked block in an arena that does not wipe would leave its secret
  // behind: no caller may mix them.
  if (block.lock_memory_ != lock_memory_) std::abort();
  const auto index = static_cast<std::uint32_t>(chunks_.size());
  AddChunk(block, block.size_);
  return Ref{index, 0};
}

std::span<const std::uint8_t> Arena::Get(Ref ref, std::size_t size) const {
  // An empty run has the Ref {0, 0}, which may name no chunk at all, so chunks_ must not be
  // touched.
  if (size == 0) return {};
  return {chunks_[ref.chunk].data + ref.offset, size};
}

}  // namespace secret
