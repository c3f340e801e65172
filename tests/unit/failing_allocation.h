// Makes one allocation fail, for tests of what a failed operation leaves:
// the unit tests' binary replaces the global operator new with one that
// throws bad_alloc at the allocation a FailingAllocation names. Not in the
// sanitizer builds, whose runtimes own operator new.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MEMSECRETD_FAILING_ALLOCATION 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MEMSECRETD_FAILING_ALLOCATION 0
#endif
#endif
#ifndef MEMSECRETD_FAILING_ALLOCATION
#define MEMSECRETD_FAILING_ALLOCATION 1
#endif

#if MEMSECRETD_FAILING_ALLOCATION
namespace testing_support {

/// While it lives, the n-th allocation through operator new on this thread
/// (from 1) throws bad_alloc; those after it succeed.
class FailingAllocation {
 public:
  explicit FailingAllocation(long n);
  ~FailingAllocation();
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;

  /// Whether the allocation it named has come (and failed).
  bool failed() const;
};

}  // namespace testing_support
#endif
