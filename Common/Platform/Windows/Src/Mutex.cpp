#include "Mutex.h"

#include <chrono>
#include <thread>

namespace quorvel {

Result Mutex::Lock(uint32_t timeoutMs) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(stateLock_);
  const auto available = [&] { return depth_ == 0 || owner_ == self; };
  if (timeoutMs == kInfinite) {
    released_.wait(lock, available);
  } else if (!released_.wait_for(lock, std::chrono::milliseconds(timeoutMs), available)) {
    return E_FAILED;
  }
  owner_ = self;
  ++depth_;
  return S_OK;
}

Result Mutex::Unlock() {
  std::lock_guard<std::mutex> guard(stateLock_);
  if (depth_ == 0 || owner_ != std::this_thread::get_id()) return E_FAILED;
  if (--depth_ == 0) {
    owner_ = std::thread::id();
    // Notified under the lock: the next owner may destroy the mutex as soon as it has it.
    released_.notify_one();
  }
  return S_OK;
}

Result MutexGuard::Unlock() {
  if (result_ != S_OK) return E_FAILED;
  const Result unlocked = mutex_.Unlock();
  if (unlocked == S_OK) result_ = E_FAILED;
  return unlocked;
}

}  // namespace quorvel
