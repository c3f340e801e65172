/*
 * Manages the buffer's storage, which is either a heap block or a mapping of its own; own_pages_
 * records which, and so decides how the memory is grown and given back. size_ never exceeds
 * capacity_, and growth keeps the content but may move it, so pointers from data(), Extend or
 * Spare do not outlive the next growth.
 */
#include "bus/wire/buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace bus::wire {
namespace {

constexpr std::size_t kMinCapacity = 256;

std::size_t PageSize() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

Buffer::~Buffer() { Release(); }

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      own_pages_(std::exchange(other.own_pages_, false)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  // Without this test, assigning a buffer to itself would release the content before taking it
  // over.
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    own_pages_ = std::exchange(other.own_pages_, false);
  }
  return *this;
}

void Buffer::reserve(std::size_t n) {
  if (n <= capacity_) return;
  // Doubling keeps appends amortised O(1).
  std::size_t want = std::max({n, capacity_ * 2, kMinCapacity});
  if (want < n) throw std::bad_alloc();  // overflow
  // Once mapped, a buffer comes here on each later growth, since n then exceeds a capacity already
  // at the threshold. The heap branch therefore never meets mapped memory.
  if (want >= kOwnPagesBytes) {
    const std::size_t page = PageSize();
    if (want > SIZE_MAX - page) throw std::bad_alloc();
    // Rounds up to whole pages: with 4096-byte pages, 300000 becomes 74 * 4096 = 303104. The test
    // above keeps the addition from wrapping.
    want = (want + page - 1) / page * page;
    void* p;
    if (own_pages_) {
      // The kernel moves the pages: no copy of the content stays behind.
      p = ::mremap(data_, capacity_, want, MREMAP_MAYMOVE);
    } else {
      p = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    // Thrown before any member changes, so the buffer keeps its old content.
    if (p == MAP_FAILED) throw std::bad_alloc();
    if (!own_pages_ && data_ != nullptr) {
      std::memcpy(p, data_, size_);
      ::explicit_bzero(data_, size_);
      std::free(data_);
    }
    data_ = static_cast<std::uint8_t*>(p);
    own_pages_ = true;
  } else {
    // Not realloc: the old block must be wiped before it is freed.
    auto* p = static_cast<std::uint8_t*>(std::malloc(want));
    if (p == nullptr) throw std::bad_alloc();
    if (data_ != nullptr) {
      std::memcpy(p, data_, size_);
      ::explicit_bzero(data_, size_);
      std::free(data_);
    }
    data_ = p;
  }
  capacity_ = want;
}

void Buffer::resize(std::size_t n) {
  if (n > size_) {
    AppendZeros(n - size_);
  } else if (n < size_) {
    ::explicit_bzero(data_ + n, size_ - n);
    size_ = n;
  }
}

void Buffer::Grow(std::size_t n) {
  // Tested by subtraction, because size_ + n could wrap to a small number and reserve would then
  // do nothing.
  if (n > SIZE_MAX - size_) throw std::bad_alloc();
  reserve(size_ + n);
}

std::uint8_t* Buffer::Spare(std::size_t n) {
  Grow(n);
  return data_ + size_;
}

void Buffer::Commit(std::size_t k) { size_ = std::min(size_ + k, capacity_); }

void Buffer::Truncate(std::size_t n) { size_ = std::min(n, size_); }

void Buffer::ConsumeFront(std::size_t n) {
  if (n >= size_) {
    WipeAndClear();
    return;
  }
  const std::size_t rest = size_ - n;
  // The two ranges may overlap, hence memmove. With 10 bytes and n = 3, bytes 3 to 9 move to 0 to
  // 6, and 7 to 9 are then wiped.
  std::memmove(data_, data_ + n, rest);
  // The removed bytes were overwritten by the rest, except where the rest
  // was shorter; whatever lies past the new end is wiped.
  ::explicit_bzero(data_ + rest, n);
  size_ = rest;
}

void Buffer::WipeAndClear() {
  if (size_ > 0) ::explicit_bzero(data_, size_);
  size_ = 0;
}

void Buffer::Release() {
  // Wiping needs the memory still in place, so it comes first. The buffer ends up as if newly
  // constructed: it can be filled again, and a second Release does nothing.
  WipeAndClear();
  if (data_ != nullptr) {
    if (own_pages_) {
      ::munmap(data_, capacity_);
    } else {
      std::free(data_);
    }
  }
  data_ = nullptr;
  capacity_ = 0;
  own_pages_ = false;
}

}  // namespace bus::wire
