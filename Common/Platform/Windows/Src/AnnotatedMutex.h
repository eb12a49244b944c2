#pragma once

#include <mutex>
#include <shared_mutex>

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

// A std::shared_mutex the analysis knows as a lock: members GUARDED_BY it may be read under
// a SharedGuard and written only under a Guard. Any thread may use it, as std::shared_mutex.
class CAPABILITY("shared mutex") AnnotatedSharedMutex {
 public:
  // Holds the mutex exclusively from construction to destruction.
  class SCOPED_CAPABILITY Guard {
   public:
    explicit Guard(AnnotatedSharedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~Guard() RELEASE() { mutex_.unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    AnnotatedSharedMutex& mutex_;
  };
  // Holds the mutex for reading from construction to destruction.
  class SCOPED_CAPABILITY SharedGuard {
   public:
    explicit SharedGuard(AnnotatedSharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) {
      mutex_.lock_shared();
    }
    ~SharedGuard() RELEASE() { mutex_.unlock_shared(); }
    SharedGuard(const SharedGuard&) = delete;
    SharedGuard& operator=(const SharedGuard&) = delete;

   private:
    AnnotatedSharedMutex& mutex_;
  };

  AnnotatedSharedMutex() = default;
  AnnotatedSharedMutex(const AnnotatedSharedMutex&) = delete;
  AnnotatedSharedMutex& operator=(const AnnotatedSharedMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

}  // namespace quorvel
