#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Uuid.h"

namespace quorvel::halvoren::server {

// A set of UUIDs in key order (a UUID's less-than), walked in order from its start or from
// past any key. It holds the ids only: whoever owns what they name finds it by id.
//
// Kept as sorted runs of at most kRunKeys keys of 16 bytes each (a UUID object is larger),
// found by a binary search over the runs' first keys. A walk reads keys side by side, and a
// key costs about 16 to 32 bytes where a node of a tree would cost 64. An insert into a full
// run splits it in half, except one past the run's last key, which goes to the front of the
// next run or, when that is full too, starts a new run: ids that arrive in increasing order,
// as a host's often do, leave full runs behind. A removal pass merges runs it left small
// into a neighbour, and no run is ever empty.
//
// Not thread-safe: the owner serialises every operation.
class KeyOrder {
  struct Key;
  struct Run;

 public:
  // A run stays below 1 KiB, which malloc serves from its small bins: a larger request
  // first consolidates the chunks freed since the last one.
  static constexpr size_t kRunKeys = 60;
  static constexpr size_t kUpcomingAhead = 16;

  // A place in the order: a key, or the end. Valid until the order changes.
  class Cursor {
   public:
    bool AtEnd() const { return run_ == order_->runs_.size(); }
    UUID Id() const;
    void Advance() {
      if (++index_ == order_->runs_[run_]->size) {
        ++run_;
        index_ = 0;
      }
    }

   private:
    friend class KeyOrder;
    Cursor(const KeyOrder& order, size_t run, size_t index)
        : order_(&order), run_(run), index_(index) {}

    const KeyOrder* order_;
    size_t run_;
    size_t index_;
  };

  KeyOrder();
  ~KeyOrder();
  KeyOrder(const KeyOrder&) = delete;
  KeyOrder& operator=(const KeyOrder&) = delete;

  // Adds id, which must be absent. May throw bad_alloc, and then changes nothing.
  void Insert(const UUID& id);
  // Offers every id to remove, in order, and takes out those it answers true for; returns
  // how many went. When remove throws, the ids it had answered true for are gone and the
  // others stay. upcoming, when given, hears of each id kUpcomingAhead places before remove
  // does (the first ones at once), so that a caller who reads something of each can have it
  // brought into the cache.
  size_t RemoveIf(const std::function<bool(const UUID&)>& remove,
                  const std::function<void(const UUID&)>& upcoming = {});

  size_t Size() const { return size_; }
  // How many runs hold the ids: what they cost follows from it.
  size_t Runs() const { return runs_.size(); }
  Cursor Begin() const { return Cursor(*this, 0, 0); }
  // The first id after id, whether or not id is present.
  Cursor UpperBound(const UUID& id) const;
  // The id at position (0 is the first), or the end when there are not that many. Walks the
  // runs' sizes, a few microseconds per thousand runs.
  Cursor At(size_t position) const;

 private:
  struct Key {
    uint64_t high;  // Data1, Data2, Data3
    uint64_t low;   // Data4
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  struct Run {
    size_t size = 0;
    Key keys[kRunKeys];
  };
  static_assert(sizeof(Run) < 1000);
  static constexpr size_t kSmallRun = kRunKeys / 4;
  static constexpr size_t kMergedRun = kRunKeys * 3 / 4;

  static Key KeyOf(const UUID& id);
  static UUID IdOf(const Key& key);
  // The last run whose first key is not above key, or the first run; runs_ is not empty.
  size_t RunFor(const Key& key) const;
  // Drops empty runs and merges small ones into their left neighbour.
  void Tidy() noexcept;

  std::vector<std::unique_ptr<Run>> runs_;
  size_t size_ = 0;
};

inline KeyOrder::Key KeyOrder::KeyOf(const UUID& id) {
  return {uint64_t{id.Data1()} << 32 | uint64_t{id.Data2()} << 16 | id.Data3(), id.Data4Value()};
}

inline UUID KeyOrder::IdOf(const Key& key) {
  return UUID(static_cast<uint32_t>(key.high >> 32), static_cast<uint16_t>(key.high >> 16),
              static_cast<uint16_t>(key.high), key.low);
}

inline UUID KeyOrder::Cursor::Id() const { return IdOf(order_->runs_[run_]->keys[index_]); }

}  // namespace quorvel::halvoren::server
