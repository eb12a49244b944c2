#include "Mutex.h"

#include <chrono>
#include <thread>

namespace quorvel {

Result Mutex::Lock(uint32_t timeoutMs) {
  if (timeoutMs == kInfinite) {
    mutex_.lock();
  } else if (!mutex_.try_lock_for(std::chrono::milliseconds(timeoutMs))) {
    return E_FAILED;
  }
  std::lock_guard<std::mutex> guard(ownerLock_);
  owner_ = std::this_thread::get_id();
  ++depth_;
  return S_OK;
}

Result Mutex::Unlock() {
  {
    std::lock_guard<std::mutex> guard(ownerLock_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) return E_FAILED;
    if (--depth_ == 0) owner_ = std::thread::id();
  }
  mutex_.unlock();
  return S_OK;
}

Result MutexGuard::Unlock() {
  if (result_ != S_OK) return E_FAILED;
  const Result unlocked = mutex_.Unlock();
  if (unlocked == S_OK) result_ = E_FAILED;
  return unlocked;
}

}  // namespace quorvel
