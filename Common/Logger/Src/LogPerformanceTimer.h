#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace quorvel {

// Measures how long a repeated operation takes, on the monotonic clock, and logs a summary
// "<name> <avg> AVG - <min> MIN - <max> MAX" (milliseconds) after every reportInterval samples.
// With logStartAndEnd it also logs a START and an END line for every measurement. Lines go to
// the process logger at Information level (detail 0) when informationLevel is set, else at Spew
// (detail 1).
//
// Thread-safe: several threads may measure with one timer; their samples are then mixed in the
// same aggregates.
class LogPerformanceTimer {
 public:
  // reportInterval 0 never writes a summary. The last argument is accepted for callers that
  // pass one and has no effect.
  LogPerformanceTimer(std::string name, int32_t reportInterval, bool logStartAndEnd,
                      bool informationLevel, int32_t reserved = 0);
  // Ends the measurement held in the last-start slot, if one was ever stored there.
  ~LogPerformanceTimer();
  LogPerformanceTimer(const LogPerformanceTimer&) = delete;
  LogPerformanceTimer& operator=(const LogPerformanceTimer&) = delete;

  // Reads the clock into startValue, to be handed to End.
  void Start(int64_t& startValue);
  // Records one sample: the time from startValue (from Start) to now.
  void End(int64_t startValue);

  // A slot for the start value of the measurement in progress, for owners that keep it here.
  void SetLastStart(int64_t startValue) { lastStart_.store(startValue); }
  int64_t LastStart() const { return lastStart_.load(); }

 private:
  // Adds the sample to the aggregates; returns the summary line's text when one is due.
  std::string Record(double sampleMs);
  void Log(const std::string& text) const;

  const std::string name_;
  const int32_t reportInterval_;
  const bool logStartAndEnd_;
  const bool informationLevel_;

  std::atomic<int64_t> lastStart_{0};
  std::mutex lock_;
  int64_t origin_ = 0;       // guarded by lock_
  int32_t sampleNumber_ = 0; // guarded by lock_
  int32_t sampleCount_ = 0;  // guarded by lock_
  double total_ = 0.0;       // guarded by lock_
  double minimum_ = -1.0;    // guarded by lock_; negative: none yet
  double maximum_ = -1.0;    // guarded by lock_; negative: none yet
};

}  // namespace quorvel
