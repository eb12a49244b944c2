#pragma once

#include <mutex>

// clang's thread-safety attributes: with -Wthread-safety the compiler checks that a member
// marked GUARDED_BY is touched only with its lock held and that a function marked REQUIRES
// is called only with it. Other compilers see nothing.
#if defined(__clang__)
#define QUORVEL_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define QUORVEL_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) QUORVEL_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY QUORVEL_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) QUORVEL_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) QUORVEL_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) QUORVEL_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QUORVEL_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) QUORVEL_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUORVEL_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUORVEL_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS QUORVEL_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace quorvel {

// A std::mutex the analysis knows as a lock; usable with std::lock_guard and std::unique_lock,
// whose own uses the analysis follows through the annotated lock and unlock.
class CAPABILITY("mutex") AnnotatedMutex {
 public:
  AnnotatedMutex() = default;
  AnnotatedMutex(const AnnotatedMutex&) = delete;
  AnnotatedMutex& operator=(const AnnotatedMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// Holds an AnnotatedMutex for its scope; the analysis sees the lock taken and given back.
class SCOPED_CAPABILITY AnnotatedGuard {
 public:
  explicit AnnotatedGuard(AnnotatedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~AnnotatedGuard() RELEASE() { mutex_.unlock(); }
  AnnotatedGuard(const AnnotatedGuard&) = delete;
  AnnotatedGuard& operator=(const AnnotatedGuard&) = delete;

 private:
  AnnotatedMutex& mutex_;
};

}  // namespace quorvel
