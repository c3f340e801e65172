// An allocator that wipes memory before giving it back, so byte arrays that
// carried a secret leave no copy behind in freed memory.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>

namespace util {

template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>& /*other*/) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    // explicit_bzero is not optimised away even though p is freed next.
    ::explicit_bzero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }

  template <class U>
  bool operator==(const WipingAllocator<U>& /*other*/) const noexcept {
    return true;
  }
};

}  // namespace util
