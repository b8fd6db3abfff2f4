// Mutex, MutexLock and UniqueMutexLock: a std::mutex and its guards that
// clang's thread-safety analysis can check. A field annotated
// ROOMSHELL_GUARDED_BY(mutex_) may be read or written only while that mutex
// is held; a function annotated ROOMSHELL_REQUIRES(mutex_) may be called only
// with it held. clang reports a violation at compile time under
// -Wthread-safety (the clang pass of ./test makes it an error); on GCC the
// annotations are empty and the types behave exactly like std::mutex and
// std::lock_guard / std::unique_lock.
//
//   class Queue {
//    public:
//     void Push(int v) { common::MutexLock lock(mutex_); items_.push_back(v); }
//    private:
//     common::Mutex mutex_;
//     std::vector<int> items_ ROOMSHELL_GUARDED_BY(mutex_);
//   };
//
// Waiting: UniqueMutexLock waits on a std::condition_variable_any. Loop on
// the condition in the caller (`while (!ready_) lock.Wait(cv);`), so the
// analysis sees every guarded read made with the lock held; a predicate
// lambda would be analysed as a function of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define ROOMSHELL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ROOMSHELL_THREAD_ANNOTATION(x)
#endif

#define ROOMSHELL_CAPABILITY(x) ROOMSHELL_THREAD_ANNOTATION(capability(x))
#define ROOMSHELL_SCOPED_CAPABILITY ROOMSHELL_THREAD_ANNOTATION(scoped_lockable)
#define ROOMSHELL_GUARDED_BY(x) ROOMSHELL_THREAD_ANNOTATION(guarded_by(x))
#define ROOMSHELL_PT_GUARDED_BY(x) ROOMSHELL_THREAD_ANNOTATION(pt_guarded_by(x))
#define ROOMSHELL_REQUIRES(...) ROOMSHELL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ROOMSHELL_EXCLUDES(...) ROOMSHELL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ROOMSHELL_ACQUIRE(...) ROOMSHELL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ROOMSHELL_RELEASE(...) ROOMSHELL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ROOMSHELL_TRY_ACQUIRE(...) ROOMSHELL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ROOMSHELL_NO_THREAD_SAFETY_ANALYSIS ROOMSHELL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace common {

class ROOMSHELL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ROOMSHELL_ACQUIRE() { mutex_.lock(); }
  void unlock() ROOMSHELL_RELEASE() { mutex_.unlock(); }
  bool try_lock() ROOMSHELL_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // For the analysis only: states that the calling thread holds the mutex
  // where the compiler cannot see it (a callback run under the lock).
  void AssertHeld() const ROOMSHELL_THREAD_ANNOTATION(assert_capability(this)) {}

 private:
  std::mutex mutex_;
};

// Holds the mutex for the guard's scope.
class ROOMSHELL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ROOMSHELL_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() ROOMSHELL_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// A guard that can be unlocked early and relocked, and that condition
// variables can wait with.
class ROOMSHELL_SCOPED_CAPABILITY UniqueMutexLock {
 public:
  explicit UniqueMutexLock(Mutex& mutex) ROOMSHELL_ACQUIRE(mutex) : lock_(mutex) {}
  ~UniqueMutexLock() ROOMSHELL_RELEASE() = default;
  UniqueMutexLock(const UniqueMutexLock&) = delete;
  UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;

  void lock() ROOMSHELL_ACQUIRE() { lock_.lock(); }
  void unlock() ROOMSHELL_RELEASE() { lock_.unlock(); }

  // Releases the mutex until notified (or woken spuriously), then holds it
  // again.
  void Wait(std::condition_variable_any& cv) { cv.wait(lock_); }

  // As Wait, but at most until `deadline`.
  template <typename Clock, typename Duration>
  std::cv_status WaitUntil(std::condition_variable_any& cv,
                           std::chrono::time_point<Clock, Duration> deadline) {
    return cv.wait_until(lock_, deadline);
  }

  // As Wait, but for at most `timeout`.
  template <typename Rep, typename Period>
  std::cv_status WaitFor(std::condition_variable_any& cv,
                         std::chrono::duration<Rep, Period> timeout) {
    return cv.wait_for(lock_, timeout);
  }

 private:
  std::unique_lock<Mutex> lock_;
};

}  // namespace common
