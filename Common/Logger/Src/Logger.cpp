/*
 * Implements the logger: a list of stores behind a shared mutex, a level bit mask and a detail
 * threshold that filter lines, and fan-out of each line to every store. The filter fields are read
 * and written through atomic_ref, so IsEnabled and the setters take no lock. The process-wide
 * instance, made by GetLogger, also packs both fields into the 64-bit processLogFilter each time
 * one changes.
 */
#include "Logger.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace quorvel {

// Each name is padded to the same width between asterisks; an unknown level gives empty text.
const char* LevelDisplayName(uint32_t level) {
  switch (level) {
    case LevelConfig: return "* Config      *";
    case LevelInformation: return "* Information *";
    case LevelWarning: return "* Warning     *";
    case LevelSevere: return "* Severe      *";
    case LevelSpew: return "* Spew        *";
    case LevelAll: return "* All         *";
    default: return "";
  }
}

Result Logger::AddStore(ILogStore* store) {
  if (store == nullptr) return E_INVALIDPOINTER;
  std::unique_lock<std::shared_mutex> guard(storesLock_);
  // Erasing any entry for the same store first means adding it twice leaves one entry, moved to
  // the end.
  std::erase_if(stores_, [store](const RefPtr<ILogStore>& held) { return held.get() == store; });
  stores_.push_back(RefPtr<ILogStore>::Share(store));
  return S_OK;
}

Result Logger::RemoveStore(ILogStore* store) {
  // Declared before the guard so it is destroyed after the lock is released: if this held the
  // store's last reference, it is dropped outside the lock. S_OK is returned whether or not the
  // store was found.
  RefPtr<ILogStore> removed;
  std::unique_lock<std::shared_mutex> guard(storesLock_);
  const auto found = std::find_if(stores_.begin(), stores_.end(),
                                  [store](const RefPtr<ILogStore>& held) { return held.get() == store; });
  if (found != stores_.end()) {
    removed = std::move(*found);
    stores_.erase(found);
  }
  return S_OK;
}

Result Logger::IsEnabled(uint32_t level, uint32_t detail, bool& enabled) {
  const uint32_t mask = std::atomic_ref<uint32_t>(levelMask_).load();
  const uint32_t threshold = std::atomic_ref<uint32_t>(detailThreshold_).load();
  // Every bit of level must be in the mask, and detail must not exceed the threshold; e.g. with
  // threshold 0 a Spew line at detail 1 is rejected.
  enabled = (level & mask) == level && detail <= threshold;
  return S_OK;
}

Result Logger::SetLevelMask(uint32_t mask) {
  std::atomic_ref<uint32_t>(levelMask_).store(mask);
  PublishFilter();
  return S_OK;
}

void Logger::PublishFilter() {
  if (!processWide_) return;
  // Two setters racing each publish both halves as they read them; the later store may
  // carry a stale half, so both are read again until the word matches.
  for (;;) {
    const uint64_t filter =
        std::atomic_ref<uint32_t>(levelMask_).load() |
        (static_cast<uint64_t>(std::atomic_ref<uint32_t>(detailThreshold_).load()) << 32);
    processLogFilter.store(filter);
    const uint64_t current =
        std::atomic_ref<uint32_t>(levelMask_).load() |
        (static_cast<uint64_t>(std::atomic_ref<uint32_t>(detailThreshold_).load()) << 32);
    if (current == filter) return;
  }
}

Result Logger::GetLevelMask(uint32_t& mask) {
  mask = std::atomic_ref<uint32_t>(levelMask_).load();
  return S_OK;
}

Result Logger::SetDetailLevel(uint32_t threshold) {
  std::atomic_ref<uint32_t>(detailThreshold_).store(threshold);
  PublishFilter();
  return S_OK;
}

Result Logger::GetDetailLevel(uint32_t& threshold) {
  threshold = std::atomic_ref<uint32_t>(detailThreshold_).load();
  return S_OK;
}

Result Logger::Log(uint32_t level, const std::string& sourceFile, const std::string& function,
                   int64_t localTimeMs, uint32_t threadId, int32_t line, const std::string& text) {
  // A shared lock lets several threads log at once, while AddStore and RemoveStore wait until no
  // write is in progress.
  std::shared_lock<std::shared_mutex> guard(storesLock_);
  for (const RefPtr<ILogStore>& store : stores_) {
    store->Write(level, sourceFile, function, localTimeMs, threadId, line, text);
  }
  return S_OK;
}

RefPtr<ILogger> GetLogger() {
  // Created on first use and kept for the life of the process.
  static Logger* const processLogger = new Logger(true);
  // Each caller gets its own shared reference; the static pointer keeps the instance for the
  // process.
  return RefPtr<ILogger>::Share(processLogger);
}

}  // namespace quorvel
