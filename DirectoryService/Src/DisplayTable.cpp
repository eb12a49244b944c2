#include "DisplayTable.h"

#include <algorithm>
#include <array>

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

// Brings entries into the cache ahead of their reading in key order, which finds each in a
// different place of the store: first an id's home mark, then, kNear ids later, the slot
// where its probe ends, found through the marks that came in meanwhile. Fed each id kFar
// places before it is read, it keeps several of those reads in flight.
class DisplayTable::Lookahead {
 public:
  static constexpr size_t kFar = KeyOrder::kUpcomingAhead;

  explicit Lookahead(const Store& store) : store_(store) {}

  void Hear(const UUID& id) {
    store_.PrefetchMark(id);
    UUID& waiting = waiting_[heard_++ % kNear];
    if (heard_ > kNear) store_.PrefetchFound(waiting);
    waiting = id;
  }

 private:
  static constexpr size_t kNear = kFar / 2;

  const Store& store_;
  std::array<UUID, kNear> waiting_;
  size_t heard_ = 0;
};

void DisplayTable::Update(const UUID& id, Record record) {
  std::lock_guard<std::mutex> guard(lock_);
  record.change = ++changes_;
  if (Entry* const entry = store_.Find(id)) {
    KeepForViewsLocked(*entry);
    entry->second = std::move(record);
    return;
  }
  store_.Emplace(id, id, std::move(record));
  try {
    order_.Insert(id);
  } catch (...) {
    // An entry missing from the order would never be enumerated or purged.
    store_.Erase(id);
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
  return order_.RemoveIf(
      [&](const UUID& id) {
        Entry& entry = *store_.Find(id);
        if (!isStale(entry.second)) return false;
        onRemoved(entry);
        KeepForViewsLocked(entry);
        store_.Erase(id);
        ++changes_;
        return true;
      },
      [lookahead = Lookahead(store_)](const UUID& id) mutable { lookahead.Hear(id); });
}

size_t DisplayTable::Size() {
  std::lock_guard<std::mutex> guard(lock_);
  return store_.Size();
}

bool DisplayTable::Find(const UUID& id, Record& record) {
  std::lock_guard<std::mutex> guard(lock_);
  const Entry* const found = store_.Find(id);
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

size_t DisplayTable::ReadPositions(size_t first, size_t count,
                                   const std::function<void(const Entry&)>& use) {
  std::lock_guard<std::mutex> guard(lock_);
  KeyOrder::Cursor next = order_.At(first);
  for (size_t i = 0; i < count && !next.AtEnd(); ++i, next.Advance()) use(*store_.Find(next.Id()));
  return store_.Size();
}

std::optional<UUID> DisplayTable::ReadAfter(const UUID* after, size_t maxEntries,
                                            const std::function<void(const Entry&)>& use) {
  std::lock_guard<std::mutex> guard(lock_);
  KeyOrder::Cursor next = after != nullptr ? order_.UpperBound(*after) : order_.Begin();
  // The look-ahead hears each id kFar places before next reaches it.
  Lookahead lookahead(store_);
  KeyOrder::Cursor ahead = next;
  for (size_t i = 0; i < Lookahead::kFar && !ahead.AtEnd(); ++i, ahead.Advance()) {
    lookahead.Hear(ahead.Id());
  }
  std::optional<UUID> last;
  for (size_t i = 0; i < maxEntries && !next.AtEnd(); ++i, next.Advance()) {
    if (!ahead.AtEnd()) {
      lookahead.Hear(ahead.Id());
      ahead.Advance();
    }
    const Entry& entry = *store_.Find(next.Id());
    use(entry);
    last = entry.first;
  }
  return last;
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
  const Store& store = table_->store_;
  KeyOrder::Cursor next =
      started_ ? table_->order_.UpperBound(lastKey_) : table_->order_.Begin();
  // The look-ahead hears each id kFar places before next reaches it.
  Lookahead lookahead(store);
  KeyOrder::Cursor ahead = next;
  const auto hearNextAhead = [&] {
    if (ahead.AtEnd()) return;
    lookahead.Hear(ahead.Id());
    ahead.Advance();
  };
  for (size_t i = 0; i < Lookahead::kFar; ++i) hearNextAhead();
  const auto advance = [&] {
    next.Advance();
    hearNextAhead();
  };
  // The entry at next or after it that the view holds, or null: entries written after the
  // view was opened are not the view's; what they replaced was kept for it.
  const auto held = [&]() -> const Entry* {
    for (; !next.AtEnd(); advance()) {
      const Entry* const entry = store.Find(next.Id());
      if (entry->second.change <= change_) return entry;
    }
    return nullptr;
  };

  Batch batch;
  batch.entries.reserve(std::min<size_t>(maxEntries, store.Size() + kept_.size()));
  auto kept = kept_.begin();
  size_t keptUsed = 0;
  const Entry* live = held();
  while (batch.entries.size() < maxEntries) {
    const bool haveLive = live != nullptr;
    const bool haveKept = kept != kept_.end();
    if (!haveLive && !haveKept) break;
    if (haveKept && (!haveLive || !(live->first < kept->first))) {
      if (haveLive && live->first == kept->first) {
        advance();
        live = held();
      }
      batch.entries.push_back(&*kept++);
      ++keptUsed;
    } else {
      batch.entries.push_back(live);
      advance();
      live = held();
    }
  }
  batch.last = live == nullptr && kept == kept_.end();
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
