// A mutex, its scoped lock and a condition variable that clang's thread
// safety analysis (-Wthread-safety) understands: a field declared
// GUARDED_BY(mu) may then be touched only where mu is provably held, and a
// function declared REQUIRES(mu) called only there. The standard library's
// types carry no such attributes, so these wrap them. Under GCC the
// attributes expand to nothing and the types are the plain std::mutex and
// std::condition_variable underneath.
//
// The analysis does not look inside constructors and destructors: an object
// nobody else can see yet needs no lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define MEMSECRETD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MEMSECRETD_THREAD_ANNOTATION(x)
#endif

/// A type whose objects are capabilities (locks).
#define CAPABILITY(x) MEMSECRETD_THREAD_ANNOTATION(capability(x))
/// An RAII type that holds a capability for its lifetime.
#define SCOPED_CAPABILITY MEMSECRETD_THREAD_ANNOTATION(scoped_lockable)
/// A field that may be read or written only with the capability held.
#define GUARDED_BY(x) MEMSECRETD_THREAD_ANNOTATION(guarded_by(x))
/// A pointer field whose pointee may be touched only with it held.
#define PT_GUARDED_BY(x) MEMSECRETD_THREAD_ANNOTATION(pt_guarded_by(x))
/// A function its callers must call with the capabilities held.
#define REQUIRES(...) MEMSECRETD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
/// A function its callers must not call with the capabilities held (it
/// takes them itself; the mutex is not recursive).
#define EXCLUDES(...) MEMSECRETD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
/// A function that takes the capabilities and returns holding them.
#define ACQUIRE(...) MEMSECRETD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
/// A function that takes the capabilities when it returns success.
#define TRY_ACQUIRE(...) MEMSECRETD_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
/// A function that gives the capabilities up.
#define RELEASE(...) MEMSECRETD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
/// A function that checks at run time that the capability is held; the
/// analysis takes it as held after the call.
#define ASSERT_CAPABILITY(x) MEMSECRETD_THREAD_ANNOTATION(assert_capability(x))
/// A function that returns (a reference to) the capability x.
#define RETURN_CAPABILITY(x) MEMSECRETD_THREAD_ANNOTATION(lock_returned(x))
/// A function the analysis skips; each use says why.
#define NO_THREAD_SAFETY_ANALYSIS MEMSECRETD_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace util {

class CondVar;

/// std::mutex as a capability. lock() and unlock() make it BasicLockable,
/// but std::lock_guard and std::unique_lock are invisible to the analysis:
/// lock it with MutexLock.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

/// std::recursive_mutex as a capability: for a lock that a thread may take
/// without waiting (try_lock) around code that takes it again. try_lock
/// also fails while another thread waits in lock(): std::recursive_mutex
/// is not fair, and a thread that keeps trying between short holds would
/// otherwise starve one that waits.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock() ACQUIRE() {
    waiting_.fetch_add(1);
    mu_.lock();
    waiting_.fetch_sub(1);
  }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return waiting_.load() == 0 && mu_.try_lock(); }

 private:
  std::recursive_mutex mu_;
  std::atomic<int> waiting_{0};
};

/// Holds a Mutex (or a RecursiveMutex) from construction to destruction,
/// with Unlock() and Lock() to give it up for a while in between.
template <class M>
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  M& mu_;
  bool held_ = true;
};

/// std::condition_variable for a Mutex. There is no predicate overload: a
/// predicate would be a lambda, which the analysis checks as a function of
/// its own that holds nothing; callers loop on their condition instead.
class CondVar {
 public:
  /// Gives mu up until notified (or woken spuriously), then takes it again.
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> adopted(mu.mu_, std::adopt_lock);
    cv_.wait(adopted);
    adopted.release();  // still held, and still mu's to unlock
  }
  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace util
