/*
 * Samples CPU times at most every 250 ms and publishes the process's percentage of the machine
 * through an atomic, so readers never wait.
 */
#include "CpuUsageMeter.h"

#include "Clock.h"
#include "ProcessStatistics.h"

namespace quorvel::halvoren::server {

int16_t CpuUsageMeter::Read() {
  // Only the caller that raises busy_ from 0 samples; the others return the last value, so the
  // plain fields see one thread at a time.
  if (busy_.fetch_add(1) == 0) Sample();
  busy_.fetch_sub(1);
  return current_.load();
}

void CpuUsageMeter::Sample() {
  const uint64_t tick = TickCountMs();
  if (lastSampleTick_ != 0 && tick - lastSampleTick_ <= 250) return;
  uint64_t systemTotal = 0;
  uint64_t processTotal = 0;
  if (!process_statistics::ReadCpuTimes(systemTotal, processTotal)) return;
  // The first sample only sets the baseline; 50 process units over 400 system units gives 12,
  // truncated.
  if (lastSampleTick_ != 0 && systemTotal > previousSystemBusyAndIdle_) {
    const double share = static_cast<double>(processTotal - previousProcessTime_) * 100.0 /
                         static_cast<double>(systemTotal - previousSystemBusyAndIdle_);
    current_.store(static_cast<int16_t>(share));
  }
  previousSystemBusyAndIdle_ = systemTotal;
  previousProcessTime_ = processTotal;
  // Tick 0 is stored as 1, since 0 means no sample yet.
  lastSampleTick_ = tick == 0 ? 1 : tick;
}

}  // namespace quorvel::halvoren::server
