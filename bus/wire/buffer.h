// A growable byte buffer for messages coming in and going out.
//
// Small buffers live on the heap; from kOwnPagesBytes on, a buffer gets
// pages of its own (mmap, grown with mremap), so that the memory of a reply
// of many megabytes goes back to the system the moment the buffer is
// released, instead of staying in the allocator's heaps after a burst.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace bus::wire {

class Buffer {
 public:
  static constexpr std::size_t kOwnPagesBytes = std::size_t{256} << 10;

  Buffer() = default;
  ~Buffer();
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

  /// Makes room for at least n bytes in all. Throws std::bad_alloc.
  void reserve(std::size_t n);
  /// Grows (new bytes are zero) or shrinks the content.
  void resize(std::size_t n);
  /// Appends n bytes and returns where they start, for writing in place.
  /// Their content is unspecified. Inline: the writer calls it for every
  /// value it writes.
  std::uint8_t* Extend(std::size_t n) {
    if (capacity_ - size_ < n) Grow(n);
    std::uint8_t* at = data_ + size_;
    size_ += n;
    return at;
  }
  /// Room for at least n bytes past the content, to fill in place (a read
  /// into it); Commit(k) then makes the first k of them content.
  std::uint8_t* Spare(std::size_t n);
  void Commit(std::size_t k);
  /// Drops the bytes past n without wiping them: for bytes that hold no
  /// secret (a reply taken back, a batch already written).
  void Truncate(std::size_t n);
  void Append(const void* bytes, std::size_t n) {
    if (n != 0) std::memcpy(Extend(n), bytes, n);
  }
  void AppendZeros(std::size_t n) {
    if (n != 0) std::memset(Extend(n), 0, n);
  }

  /// Removes the first n bytes, moving the rest to the front. The bytes
  /// removed and the space the rest moved out of are wiped.
  void ConsumeFront(std::size_t n);
  /// Wipes the content (explicit_bzero) and empties the buffer; capacity
  /// stays.
  void WipeAndClear();
  /// Wipes, empties and gives all memory back.
  void Release();

 private:
  // Makes room for n more bytes. Throws std::bad_alloc.
  void Grow(std::size_t n);

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool own_pages_ = false;  // data_ is an mmap of capacity_ bytes
};

}  // namespace bus::wire
