#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "Result.h"
#include "ThreadAnnotations.h"

namespace quorvel {

// A recursive mutex whose Lock waits at most a given time (see ThreadAnnotations.h on what
// the analysis makes of the recursion).
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // S_OK when acquired, E_FAILED when the wait timed out. kInfinite waits without limit.
  Result Lock(uint32_t timeoutMs = kInfinite) TRY_ACQUIRE(S_OK);
  // E_FAILED when the calling thread does not hold the mutex.
  Result Unlock() RELEASE();

 private:
  // Ownership is tracked by hand (owner and depth under a plain lock) rather than with
  // std::recursive_timed_mutex, whose timed lock ThreadSanitizer cannot follow.
  std::mutex stateLock_;
  std::condition_variable released_;
  std::thread::id owner_;
  uint32_t depth_ = 0;
};

// Holds a mutex for its scope when the lock succeeded within the time-out. To the analysis it
// holds the mutex in any case: code that gives a time-out reads what the mutex guards only
// once Locked() said yes.
class SCOPED_CAPABILITY MutexGuard {
 public:
  explicit MutexGuard(Mutex& mutex, uint32_t timeoutMs = kInfinite) ACQUIRE(mutex)
      : mutex_(mutex), result_(mutex.Lock(timeoutMs)) {}
  ~MutexGuard() RELEASE() { Unlock(); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

  bool Locked() const { return result_ == S_OK; }
  // Early unlock: E_FAILED when nothing is held.
  Result Unlock() RELEASE();

 private:
  Mutex& mutex_;
  Result result_;
};

}  // namespace quorvel
