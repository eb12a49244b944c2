/*
 * Implements the machine's clocks over std::chrono and clock_gettime, and routes the process-wide
 * free functions through an atomic clock pointer that starts at a static SystemClock.
 * ScopedClockOverride swaps that pointer for a test's clock and puts the previous one back on
 * destruction, so nested overrides unwind in reverse order.
 */
#include "Clock.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>

namespace quorvel {
namespace {

SystemClock systemClock;
std::atomic<IClock*> currentClock{&systemClock};

// Rounds to the nearest millisecond rather than truncating: 1999.6 ms since the epoch gives 2000.
uint64_t RoundedMs(std::chrono::system_clock::duration sinceEpoch) {
  return static_cast<uint64_t>(
      std::chrono::round<std::chrono::milliseconds>(sinceEpoch).count());
}

}  // namespace

uint64_t SystemClock::NowUtcMs() {
  return RoundedMs(std::chrono::system_clock::now().time_since_epoch());
}

int64_t SystemClock::NowLocalMs() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  // tm_gmtoff is the offset in seconds east of UTC at this instant, daylight saving included: at
  // UTC+2 it adds 7,200,000 ms.
  return static_cast<int64_t>(RoundedMs(now.time_since_epoch())) +
         static_cast<int64_t>(local.tm_gmtoff) * 1000;
}

uint64_t SystemClock::TickCountMs() {
  // Truncates rather than rounds; the steady clock is what makes this reading never go back.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

uint64_t SystemClock::CoarseNowUtcMs() {
  timespec now{};
  // Falls back to the precise reading when the coarse clock cannot be read.
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return NowUtcMs();
  return RoundedMs(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
}

uint64_t NowUtcMs() { return currentClock.load()->NowUtcMs(); }
uint64_t CoarseNowUtcMs() { return currentClock.load()->CoarseNowUtcMs(); }
int64_t NowLocalMs() { return currentClock.load()->NowLocalMs(); }
uint64_t TickCountMs() { return currentClock.load()->TickCountMs(); }

// The exchange hands back the clock in force, which the destructor stores again.
ScopedClockOverride::ScopedClockOverride(IClock& clock) : previous_(currentClock.exchange(&clock)) {}
ScopedClockOverride::~ScopedClockOverride() { currentClock.store(previous_); }

uint32_t CurrentThreadId() {
  // thread_local makes the system call once per thread and caches the result.
  thread_local const uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
  return id;
}

}  // namespace quorvel
