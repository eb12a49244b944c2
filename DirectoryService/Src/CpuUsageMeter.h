#pragma once

#include <atomic>
#include <cstdint>

namespace quorvel::halvoren::server {

// The process's share of the whole machine's CPU capacity, in percent, averaged between
// two samples at least 250 ms apart; -1 until two samples exist. Only one caller at a time
// samples; a concurrent caller gets the current value without sampling.
class CpuUsageMeter {
 public:
  CpuUsageMeter() = default;
  CpuUsageMeter(const CpuUsageMeter&) = delete;
  CpuUsageMeter& operator=(const CpuUsageMeter&) = delete;

  int16_t Read();

 private:
  void Sample();

  // System times include idle time, so the share is of the whole machine.
  uint64_t previousSystemBusyAndIdle_ = 0;
  uint64_t previousProcessTime_ = 0;
  std::atomic<int16_t> current_{-1};
  uint64_t lastSampleTick_ = 0;
  std::atomic<uint32_t> busy_{0};
};

}  // namespace quorvel::halvoren::server
