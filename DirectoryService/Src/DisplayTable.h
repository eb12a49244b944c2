#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DisplayStore.h"
#include "KeyOrder.h"
#include "RefCount.h"
#include "Uuid.h"

namespace quorvel::halvoren::server {

// The directory's table of displays, in key order (a UUID's less-than orders ids as their
// text does), with views for enumerations.
//
// A View is the table as it was at one moment, read a batch at a time while the table goes
// on changing. Opening one copies nothing: each entry carries the number of the change that
// wrote it, and a change to an entry that an open view has yet to read first keeps the old
// record for that view. What a view keeps is bounded (MaxKeptBytesPerView): a view whose
// reader falls so far behind the changes that it would keep more is overrun, drops what it
// kept, and ends without its last batch.
//
// Updates, the steady traffic, find their entry where it lives, in a flat hash store whose
// slots hold the entries themselves: the place of an entry follows from its id, and an update
// reads no address on its way to the entry (a tree descent costs a cache miss per level, a
// slot holding a node's address one more miss). The order of the ids, which the views
// and the purges walk, is kept apart; only inserts, removals, views and purges touch it.
//
// Thread-safety: every operation may be called from any thread; one lock guards the table
// and all its views. It is held for one operation or one batch, never while a caller waits.
class DisplayTable : public IRefCountImpl {
 public:
  // One display; the id is the key.
  struct Record {
    std::string secondaryName;
    std::string primaryName;
    std::string extension;
    uint64_t lastUpdateTime = 0;  // ms since 1970-01-01 UTC
    uint64_t change = 0;          // the change that wrote it; set by the table
    uint32_t address = 0;
    uint32_t tag = 1;
    uint16_t port = 0;
  };
  using Entry = std::pair<const UUID, Record>;

  // A view keeps at most this many bytes of records changed after it was opened.
  static constexpr size_t MaxKeptBytesPerView = 4u << 20;

  class View : public IRefCountImpl {
   public:
    // One batch of a view, in key order; valid only during the call that receives it.
    struct Batch {
      std::vector<const Entry*> entries;
      bool last = false;  // nothing of the view follows
    };
    // Hands the next batch of at most maxEntries entries to use, under the table's lock.
    // False (and use is not called) when the view was overrun.
    bool Read(size_t maxEntries, const std::function<void(const Batch&)>& use);

   private:
    friend class DisplayTable;
    View(const RefPtr<DisplayTable>& table, uint64_t change) : table_(table), change_(change) {}
    ~View() override;

    // Whether the view has yet to read the entry at key, as written by change.
    bool Awaits(const UUID& key, uint64_t change) const;
    void Keep(const UUID& key, const Record& record);

    const RefPtr<DisplayTable> table_;
    const uint64_t change_;  // the view holds the entries written by this change and before
    bool started_ = false;
    UUID lastKey_;  // every key up to this one has been read
    std::map<UUID, Record> kept_;
    size_t keptBytes_ = 0;
    bool overrun_ = false;
  };

  // Inserts the entry of id, or replaces the whole of it.
  void Update(const UUID& id, Record record);
  // Removes every entry for which isStale is true, telling onRemoved about it first (under
  // the lock); returns how many went.
  size_t RemoveIf(const std::function<bool(const Record&)>& isStale,
                  const std::function<void(const Entry&)>& onRemoved);
  // Removes every entry whose age (now - lastUpdateTime, unsigned, so an entry stamped after
  // now also goes) exceeds maxAgeMs, telling onRemoved about it and now first (under the
  // lock); returns how many went. now is the process clock's UTC time read once under the
  // lock: read before it, an update landing in between would look stamped after now.
  size_t RemoveOlderThan(uint64_t maxAgeMs,
                         const std::function<void(const Entry&, uint64_t now)>& onRemoved);
  size_t Size();
  bool Find(const UUID& id, Record& record);
  // The table as it is now, for reading batch by batch.
  RefPtr<View> OpenView();

  // Hands use the entries at positions first to first + count - 1 of the key order (fewer
  // at the end), in order, under the lock; returns the table's size at that moment.
  size_t ReadPositions(size_t first, size_t count, const std::function<void(const Entry&)>& use);
  // Hands use up to maxEntries entries in key order, from the first one after after (from the
  // start when after is null), under the lock; answers the last key handed over, or nothing
  // at the end of the table. A walk of the whole table in such steps lets updates in between
  // them, and sees each entry that stays in it exactly once.
  std::optional<UUID> ReadAfter(const UUID* after, size_t maxEntries,
                                const std::function<void(const Entry&)>& use);

 private:
  ~DisplayTable() override = default;

  size_t RemoveIfLocked(const std::function<bool(const Record&)>& isStale,
                        const std::function<void(const Entry&)>& onRemoved);
  // Before the entry is replaced or removed: keeps it for the views that have yet to read it.
  void KeepForViewsLocked(const Entry& entry);
  void CloseView(View* view);

  std::mutex lock_;
  struct KeyOfEntry {
    const UUID& operator()(const Entry& entry) const { return entry.first; }
  };
  using Store = DisplayStore<Entry, KeyOfEntry>;
  class Lookahead;

  Store store_;
  KeyOrder order_;  // the id of every entry of store_
  uint64_t changes_ = 0;
  std::vector<View*> views_;
};

}  // namespace quorvel::halvoren::server
