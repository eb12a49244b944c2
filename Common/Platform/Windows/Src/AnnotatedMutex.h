#pragma once

#include <mutex>

#include "ThreadAnnotations.h"

namespace quorvel {

// A plain, non-recursive std::mutex that clang's thread-safety analysis knows as a lock (the
// standard library's own carries no annotations here), so that members can be GUARDED_BY it
// and functions REQUIRE or EXCLUDE it. Held for a scope with AnnotatedMutex::Guard; lock,
// unlock and try_lock make it usable with std::unique_lock and std::condition_variable_any
// where a wait needs them. Any thread may use it, as std::mutex.
class CAPABILITY("mutex") AnnotatedMutex {
 public:
  // Holds the mutex from construction to destruction.
  class SCOPED_CAPABILITY Guard {
   public:
    explicit Guard(AnnotatedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~Guard() RELEASE() { mutex_.unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    AnnotatedMutex& mutex_;
  };

  AnnotatedMutex() = default;
  AnnotatedMutex(const AnnotatedMutex&) = delete;
  AnnotatedMutex& operator=(const AnnotatedMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // Tells the analysis that the calling thread holds the mutex where it cannot see it (inside
  // a condition variable's predicate, which runs with the lock taken by the wait). Checks
  // nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mutex_;
};

}  // namespace quorvel
