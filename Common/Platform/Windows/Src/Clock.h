#pragma once

#include <cstdint>

namespace quorvel {

// The process's sources of time. Production code reads them through the free functions
// below; a test installs its own clock to drive time (a five-minute purge without waiting
// five minutes).
class IClock {
 public:
  virtual ~IClock() = default;
  // Milliseconds since 1970-01-01 00:00 UTC, from the wall clock (may jump).
  virtual uint64_t NowUtcMs() = 0;
  // Milliseconds since 1970-01-01 00:00 of local time.
  virtual int64_t NowLocalMs() = 0;
  // Milliseconds from an arbitrary origin; never goes back.
  virtual uint64_t TickCountMs() = 0;
  // NowUtcMs as of the system's last clock tick, a few milliseconds behind at most and never
  // ahead, for stamps taken so often that the precise reading shows in a profile (the last
  // activity of a connection, on every message). A clock without a cheaper reading answers
  // NowUtcMs.
  virtual uint64_t CoarseNowUtcMs() { return NowUtcMs(); }
};

// The real clocks of the machine.
class SystemClock : public IClock {
 public:
  uint64_t NowUtcMs() override;
  int64_t NowLocalMs() override;
  uint64_t TickCountMs() override;
  uint64_t CoarseNowUtcMs() override;
};

uint64_t NowUtcMs();
uint64_t CoarseNowUtcMs();
int64_t NowLocalMs();
uint64_t TickCountMs();

// Replaces the process's clock for its lifetime (tests only); restores the previous one.
class ScopedClockOverride {
 public:
  explicit ScopedClockOverride(IClock& clock);
  ~ScopedClockOverride();
  ScopedClockOverride(const ScopedClockOverride&) = delete;
  ScopedClockOverride& operator=(const ScopedClockOverride&) = delete;

 private:
  IClock* previous_;
};

// The kernel's identifier of the calling thread, as log lines show it.
uint32_t CurrentThreadId();

}  // namespace quorvel
