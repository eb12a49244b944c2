#include "DisplayTable.h"

#include <algorithm>

#include "Clock.h"

namespace quorvel::halvoren::server {
namespace {

// What a kept record costs: its map node and the text that does not fit in the strings.
size_t RecordBytes(const DisplayTable::Record& record) {
  size_t bytes = sizeof(DisplayTable::Entry) + 4 * sizeof(void*);
  for (const std::string* text : {&record.secondaryName, &record.primaryName, &record.extension}) {
    if (text->capacity() > std::string().capacity()) bytes += text->capacity() + 1;
  }
  return bytes;
}

}  // namespace

void DisplayTable::Update(const UUID& id, Record record) {
  std::lock_guard<std::mutex> guard(lock_);
  record.change = ++changes_;
  if (Entry* const indexed = index_.Find(id)) {
    KeepForViewsLocked(*indexed);
    indexed->second = std::move(record);
    return;
  }
  const auto entry = entries_.emplace(id, std::move(record)).first;
  try {
    index_.Insert(&*entry);
  } catch (...) {
    // An entry the index does not know could never be updated in place.
    entries_.erase(entry);
    throw;
  }
}

size_t DisplayTable::RemoveIf(const std::function<bool(const Record&)>& isStale,
                              const std::function<void(const Entry&)>& onRemoved) {
  std::lock_guard<std::mutex> guard(lock_);
  return RemoveIfLocked(isStale, onRemoved);
}

size_t DisplayTable::RemoveOlderThan(uint64_t maxAgeMs,
                                     const std::function<void(const Entry&, uint64_t now)>& onRemoved) {
  std::lock_guard<std::mutex> guard(lock_);
  const uint64_t now = NowUtcMs();
  return RemoveIfLocked([&](const Record& record) { return now - record.lastUpdateTime > maxAgeMs; },
                        [&](const Entry& entry) { onRemoved(entry, now); });
}

size_t DisplayTable::RemoveIfLocked(const std::function<bool(const Record&)>& isStale,
                                    const std::function<void(const Entry&)>& onRemoved) {
  size_t removed = 0;
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    if (!isStale(entry->second)) {
      ++entry;
      continue;
    }
    onRemoved(*entry);
    KeepForViewsLocked(*entry);
    index_.Erase(entry->first);
    entry = entries_.erase(entry);
    ++changes_;
    ++removed;
  }
  return removed;
}

size_t DisplayTable::Size() {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}

bool DisplayTable::Find(const UUID& id, Record& record) {
  std::lock_guard<std::mutex> guard(lock_);
  const Entry* const found = index_.Find(id);
  if (found == nullptr) return false;
  record = found->second;
  return true;
}

RefPtr<DisplayTable::View> DisplayTable::OpenView() {
  std::lock_guard<std::mutex> guard(lock_);
  RefPtr<View> view(new View(RefPtr<DisplayTable>::Share(this), changes_));
  views_.push_back(view.get());
  return view;
}

void DisplayTable::KeepForViewsLocked(const Entry& entry) {
  for (View* view : views_) {
    if (view->Awaits(entry.first, entry.second.change)) view->Keep(entry.first, entry.second);
  }
}

void DisplayTable::CloseView(View* view) {
  std::lock_guard<std::mutex> guard(lock_);
  views_.erase(std::remove(views_.begin(), views_.end(), view), views_.end());
}

DisplayTable::View::~View() { table_->CloseView(this); }

bool DisplayTable::View::Awaits(const UUID& key, uint64_t change) const {
  return !overrun_ && change <= change_ && (!started_ || lastKey_ < key);
}

void DisplayTable::View::Keep(const UUID& key, const Record& record) {
  keptBytes_ += RecordBytes(record);
  if (keptBytes_ > MaxKeptBytesPerView) {
    overrun_ = true;
    kept_.clear();
    keptBytes_ = 0;
    return;
  }
  kept_.emplace(key, record);
}

bool DisplayTable::View::Read(size_t maxEntries, const std::function<void(const Batch&)>& use) {
  std::lock_guard<std::mutex> guard(table_->lock_);
  if (overrun_) return false;
  const auto& live = table_->entries_;
  auto next = started_ ? live.upper_bound(lastKey_) : live.begin();
  auto kept = kept_.begin();
  // Entries written after the view was opened are not the view's; what they replaced was
  // kept for it.
  const auto skipNewer = [&] {
    while (next != live.end() && next->second.change > change_) ++next;
  };

  Batch batch;
  batch.entries.reserve(std::min<size_t>(maxEntries, live.size() + kept_.size()));
  size_t keptUsed = 0;
  for (skipNewer(); batch.entries.size() < maxEntries; skipNewer()) {
    const bool haveLive = next != live.end();
    const bool haveKept = kept != kept_.end();
    if (!haveLive && !haveKept) break;
    if (haveKept && (!haveLive || !(next->first < kept->first))) {
      if (haveLive && next->first == kept->first) ++next;
      batch.entries.push_back(&*kept++);
      ++keptUsed;
    } else {
      batch.entries.push_back(&*next++);
    }
  }
  batch.last = next == live.end() && kept == kept_.end();
  if (!batch.entries.empty()) {
    started_ = true;
    lastKey_ = batch.entries.back()->first;
  }
  use(batch);

  for (size_t i = 0; i < keptUsed; ++i) {
    keptBytes_ -= std::min(keptBytes_, RecordBytes(kept_.begin()->second));
    kept_.erase(kept_.begin());
  }
  return true;
}

}  // namespace quorvel::halvoren::server
