#include "tests/unit/failing_allocation.h"

#if MEMSECRETD_FAILING_ALLOCATION
#include <cstdlib>
#include <new>

namespace {

// Allocations left before the one that fails; 0: none fails. Per thread,
// so that other threads of a case allocate as usual.
thread_local long countdown = 0;
thread_local bool failed_one = false;

void* Allocate(std::size_t size) {
  if (countdown > 0 && --countdown == 0) {
    failed_one = true;
    throw std::bad_alloc();
  }
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// The replaceable forms that allocate with malloc; the aligned ones stay
// the library's (aligned_alloc and free, which match these).
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t /*size*/) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t /*size*/) noexcept { std::free(p); }

namespace testing_support {

FailingAllocation::FailingAllocation(long n) {
  countdown = n;
  failed_one = false;
}

FailingAllocation::~FailingAllocation() { countdown = 0; }

bool FailingAllocation::failed() const { return failed_one; }

}  // namespace testing_support
#endif
