#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Logger.h"

namespace quorvel::test {

// A log store that keeps every line in memory, for tests that check what was logged.
class CapturingLogStore : public ILogStore, public IRefCountImpl {
 public:
  struct Line {
    uint32_t level;
    std::string source;
    std::string function;
    uint32_t threadId;
    int32_t line;
    std::string text;
  };

  void Write(uint32_t level, const std::string& sourceFile, const std::string& function,
             int64_t localTimeMs, uint32_t threadId, int32_t line,
             const std::string& text) override;

  std::vector<Line> Lines() const;
  // Lines whose text contains the fragment.
  std::vector<Line> Matching(const std::string& fragment) const;
  bool Contains(const std::string& fragment) const { return !Matching(fragment).empty(); }
  void Clear();

 private:
  ~CapturingLogStore() override = default;

  mutable std::mutex lock_;
  std::vector<Line> lines_;
};

// Attaches a capturing store to the process logger (optionally raising the detail threshold)
// for its scope, then detaches it and restores the threshold.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(uint32_t detailThreshold = 0);
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  CapturingLogStore& store() { return *store_; }

 private:
  RefPtr<CapturingLogStore> store_;
  uint32_t previousThreshold_ = 0;
};

}  // namespace quorvel::test
