#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "RefCount.h"
#include "Result.h"

namespace quorvel {

// Levels are single bits of a 32-bit level word.
enum LogLevel : uint32_t {
  LevelConfig = 1,
  LevelInformation = 2,
  LevelWarning = 4,
  LevelSevere = 8,
  LevelSpew = 16,
  LevelAll = 0xFFFFFFFFu,
};

// The fixed 15-character display name of a level ("* Severe      *"); empty for a value
// that is not one of the levels.
const char* LevelDisplayName(uint32_t level);

// Where log lines end up. Write is called from any thread; a store serialises its own output.
class ILogStore : public virtual IRefCount {
 public:
  virtual void Write(uint32_t level, const std::string& sourceFile, const std::string& function,
                     int64_t localTimeMs, uint32_t threadId, int32_t line,
                     const std::string& text) = 0;
};

class ILogger : public virtual IRefCount {
 public:
  // Moves the store to the end of the list (once) and holds a reference to it.
  virtual Result AddStore(ILogStore* store) = 0;
  virtual Result RemoveStore(ILogStore* store) = 0;
  // Enabled when every bit of level is in the mask and detail is not above the threshold.
  virtual Result IsEnabled(uint32_t level, uint32_t detail, bool& enabled) = 0;
  virtual Result SetLevelMask(uint32_t mask) = 0;
  virtual Result GetLevelMask(uint32_t& mask) = 0;
  virtual Result SetDetailLevel(uint32_t threshold) = 0;
  virtual Result GetDetailLevel(uint32_t& threshold) = 0;
  // Hands the line to every store in order; does not test IsEnabled itself.
  virtual Result Log(uint32_t level, const std::string& sourceFile, const std::string& function,
                     int64_t localTimeMs, uint32_t threadId, int32_t line,
                     const std::string& text) = 0;
};

class Logger : public ILogger, public IRefCountImpl {
 public:
  // processWide: this is the process logger, whose mask and threshold the log macros read
  // through IsLogLineWanted.
  explicit Logger(bool processWide = false) : processWide_(processWide) {}

  Result AddStore(ILogStore* store) override;
  Result RemoveStore(ILogStore* store) override;
  Result IsEnabled(uint32_t level, uint32_t detail, bool& enabled) override;
  Result SetLevelMask(uint32_t mask) override;
  Result GetLevelMask(uint32_t& mask) override;
  Result SetDetailLevel(uint32_t threshold) override;
  Result GetDetailLevel(uint32_t& threshold) override;
  Result Log(uint32_t level, const std::string& sourceFile, const std::string& function,
             int64_t localTimeMs, uint32_t threadId, int32_t line,
             const std::string& text) override;

 private:
  ~Logger() override = default;

  // Mirrors the mask and threshold into the word IsLogLineWanted reads.
  void PublishFilter();

  const bool processWide_;
  uint32_t levelMask_ = LevelAll;
  uint32_t detailThreshold_ = 0;
  // Stores are usually attached at start-up, but tests attach and detach them while other
  // threads log, so the list has a reader-writer lock of its own.
  std::shared_mutex storesLock_;
  std::vector<RefPtr<ILogStore>> stores_;
};

// The process-wide logger, with a reference for the caller.
RefPtr<ILogger> GetLogger();

// The process logger's level mask (low half) and detail threshold (high half), so that a log
// site whose line is not wanted costs one relaxed load and builds nothing.
inline std::atomic<uint64_t> processLogFilter{LevelAll};

// The process logger's IsEnabled, without a call.
inline bool IsLogLineWanted(uint32_t level, uint32_t detail) {
  const uint64_t filter = processLogFilter.load(std::memory_order_relaxed);
  const auto mask = static_cast<uint32_t>(filter);
  const auto threshold = static_cast<uint32_t>(filter >> 32);
  return (level & mask) == level && detail <= threshold;
}

}  // namespace quorvel
