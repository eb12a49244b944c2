#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "Result.h"

namespace quorvel {

// A settable event. An auto-reset event lets one waiter through per Set and clears itself;
// a manual-reset event stays set until Reset.
class Event {
 public:
  explicit Event(bool manualReset = false, bool initiallySet = false)
      : manualReset_(manualReset), set_(initiallySet) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // True when the event was set within the time-out (kInfinite: no limit).
  bool Wait(uint32_t timeoutMs = kInfinite);
  // The same, for waits shorter than a millisecond.
  bool WaitFor(std::chrono::microseconds timeout);
  bool IsSet() const;

 private:
  const bool manualReset_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool set_;
};

}  // namespace quorvel
