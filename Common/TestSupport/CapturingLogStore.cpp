/*
 * Keeps every log line written to it in a mutex-guarded vector, so tests can read lines logged on
 * other threads. ScopedLogCapture attaches a fresh store to the process logger for its scope with
 * a chosen detail threshold. It saves the previous threshold first and restores it after detaching
 * the store.
 */
#include "CapturingLogStore.h"

namespace quorvel::test {

void CapturingLogStore::Write(uint32_t level, const std::string& sourceFile,
                              const std::string& function, int64_t /*localTimeMs*/,
                              uint32_t threadId, int32_t line, const std::string& text) {
  // Write can run on any thread that logs while a test reads, so every access takes the same lock.
  std::lock_guard<std::mutex> guard(lock_);
  lines_.push_back(Line{level, sourceFile, function, threadId, line, text});
}

std::vector<CapturingLogStore::Line> CapturingLogStore::Lines() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Returns a copy, so the caller iterates without holding the lock.
  return lines_;
}

std::vector<CapturingLogStore::Line> CapturingLogStore::Matching(const std::string& fragment) const {
  std::vector<Line> found;
  std::lock_guard<std::mutex> guard(lock_);
  for (const Line& line : lines_) {
    if (line.text.find(fragment) != std::string::npos) found.push_back(line);
  }
  return found;
}

void CapturingLogStore::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  lines_.clear();
}

ScopedLogCapture::ScopedLogCapture(uint32_t detailThreshold) : store_(new CapturingLogStore()) {
  RefPtr<ILogger> logger = GetLogger();
  logger->GetDetailLevel(previousThreshold_);
  logger->SetDetailLevel(detailThreshold);
  logger->AddStore(store_.get());
}

ScopedLogCapture::~ScopedLogCapture() {
  RefPtr<ILogger> logger = GetLogger();
  // The store is detached before the threshold is restored, so it records nothing logged under the
  // restored level.
  logger->RemoveStore(store_.get());
  logger->SetDetailLevel(previousThreshold_);
}

}  // namespace quorvel::test
