#include "LogPerformanceTimer.h"

#include <chrono>
#include <utility>

#include "LogSite.h"

namespace quorvel {
namespace {

// The timer's lines have always been filed under the logger.
constexpr char kLogSource[] = "Common/Logger/Src/Logger";

// Counter ticks are nanoseconds of the monotonic clock.
constexpr double kTicksPerMs = 1e6;

int64_t ReadCounter() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double TicksToMs(int64_t ticks) { return static_cast<double>(ticks) / kTicksPerMs; }

}  // namespace

LogPerformanceTimer::LogPerformanceTimer(std::string name, int32_t reportInterval,
                                         bool logStartAndEnd, bool informationLevel,
                                         int32_t /*reserved*/)
    : name_(std::move(name)), reportInterval_(reportInterval), logStartAndEnd_(logStartAndEnd),
      informationLevel_(informationLevel) {}

LogPerformanceTimer::~LogPerformanceTimer() {
  // 0 is the slot's initial value: no measurement was ever stored, so there is none to end.
  const int64_t last = lastStart_.load();
  if (last != 0) End(last);
}

void LogPerformanceTimer::Start(int64_t& startValue) {
  const int64_t now = ReadCounter();
  startValue = now;
  int32_t number = 0;
  double sinceOrigin = 0.0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (origin_ == 0) origin_ = now;
    number = sampleNumber_;
    sinceOrigin = TicksToMs(now - origin_);
  }
  if (logStartAndEnd_) {
    Log(name_ + FormatMessage(" START TIMESTAMP - Number %d - Time %.2f ", number, sinceOrigin));
  }
}

void LogPerformanceTimer::End(int64_t startValue) {
  const int64_t now = ReadCounter();
  int32_t number = 0;
  double sinceOrigin = 0.0;
  std::string summary;
  {
    std::lock_guard<std::mutex> guard(lock_);
    number = sampleNumber_;
    sinceOrigin = TicksToMs(now - origin_);
    summary = Record(TicksToMs(now - startValue));
  }
  if (logStartAndEnd_) {
    Log(name_ + FormatMessage(" END TIMESTAMP - Number %d - Time %.2f ", number, sinceOrigin));
  }
  if (!summary.empty()) Log(summary);
}

std::string LogPerformanceTimer::Record(double sampleMs) {
  std::string summary;
  ++sampleCount_;
  total_ += sampleMs;
  if (minimum_ < 0.0 || sampleMs < minimum_) minimum_ = sampleMs;
  if (sampleMs > maximum_) maximum_ = sampleMs;
  if (reportInterval_ != 0 && sampleCount_ == reportInterval_) {
    summary = name_ + FormatMessage(" %f AVG - %f MIN - %f MAX", total_ / sampleCount_, minimum_, maximum_);
    total_ = 0.0;
    sampleCount_ = 0;
    minimum_ = -1.0;
    maximum_ = -1.0;
  }
  ++sampleNumber_;
  return summary;
}

void LogPerformanceTimer::Log(const std::string& text) const {
  QUORVEL_METHOD("LogPerformanceTimer::Log");
  // The name is joined to the formatted numbers rather than formatted itself, so a "%" in a
  // name cannot be read as a conversion.
  if (informationLevel_) {
    QLOG_INFO("%s", text.c_str());
  } else {
    QLOG_SPEW(1, "%s", text.c_str());
  }
}

}  // namespace quorvel
