#include "Event.h"

#include <chrono>

namespace quorvel {

void Event::Set() {
  // Notified under the lock: a waiter that sees the event set may destroy it at once (a
  // completion event on the waiter's stack), so nothing may touch it after the unlock.
  std::lock_guard<std::mutex> guard(mutex_);
  set_ = true;
  if (manualReset_) {
    changed_.notify_all();
  } else {
    changed_.notify_one();
  }
}

void Event::Reset() {
  std::lock_guard<std::mutex> guard(mutex_);
  set_ = false;
}

bool Event::Wait(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto isSet = [this] { return set_; };
  if (timeoutMs == kInfinite) {
    changed_.wait(lock, isSet);
  } else if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), isSet)) {
    return false;
  }
  if (!manualReset_) set_ = false;
  return true;
}

bool Event::WaitFor(std::chrono::microseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [this] { return set_; })) return false;
  if (!manualReset_) set_ = false;
  return true;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return set_;
}

}  // namespace quorvel
