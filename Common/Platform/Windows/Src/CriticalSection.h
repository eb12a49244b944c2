#pragma once

#include <mutex>

#include "ThreadAnnotations.h"

namespace quorvel {

// A recursive lock: the owning thread may take it again (see ThreadAnnotations.h on what
// the analysis makes of that).
class CAPABILITY("mutex") CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  int Lock() ACQUIRE() {
    mutex_.lock();
    return 0;
  }
  int Unlock() RELEASE() {
    mutex_.unlock();
    return 0;
  }

  // For std::unique_lock / std::lock_guard / std::condition_variable_any.
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds a critical section for its scope.
class SCOPED_CAPABILITY CriticalSectionGuard {
 public:
  explicit CriticalSectionGuard(CriticalSection& section) ACQUIRE(section) : section_(section) {
    section_.Lock();
  }
  ~CriticalSectionGuard() RELEASE() { section_.Unlock(); }
  CriticalSectionGuard(const CriticalSectionGuard&) = delete;
  CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

 private:
  CriticalSection& section_;
};

}  // namespace quorvel
