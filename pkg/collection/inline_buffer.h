// A buffer of a size fixed when it is filled: inline up to N elements, on
// the heap beyond. Nearly every item the store prepares is small, and two
// heap blocks per CreateItem (its data run, its pair entries) cost more
// than encoding it. Written here because the standard library has no small
// vector, and boost's would be a dependency for one type.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace collection {

template <class T, std::size_t N>
class InlineBuffer {
 public:
  /// n elements, value-initialised; what was there is dropped.
  void Resize(std::size_t n) {
    size_ = n;
    if (n > N) {
      heap_.assign(n, T{});
    } else {
      heap_ = {};
    }
  }
  std::size_t size() const { return size_; }
  T* data() { return size_ > N ? heap_.data() : inline_.data(); }
  const T* data() const { return size_ > N ? heap_.data() : inline_.data(); }
  std::span<T> span() { return {data(), size_}; }
  std::span<const T> span() const { return {data(), size_}; }

 private:
  std::array<T, N> inline_{};
  std::vector<T> heap_;
  std::size_t size_ = 0;
};

}  // namespace collection
