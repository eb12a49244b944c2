/*
 * Keeps the ids as 16-byte keys in heap-allocated sorted runs, ordered so that every key of a run
 * lies below the next run's first key. Insert and UpperBound pick a run with RunFor and then
 * search inside it, while cursors step through runs_ by run and index. RemoveIf compacts each run
 * in place as a lookahead cursor feeds upcoming, and Tidy then drops the runs it emptied and
 * merges thin ones.
 */
#include "KeyOrder.h"

#include <algorithm>

namespace quorvel::halvoren::server {

KeyOrder::KeyOrder() = default;
KeyOrder::~KeyOrder() = default;

// Example with runs whose first keys are 10, 50 and 90: key 95 takes the fast path to run 2, key
// 60 stops upper_bound at run 2 and gets run 1, and key 5 stops at the first run and falls back to
// 0, so Insert puts it at that run's front.
size_t KeyOrder::RunFor(const Key& key) const {
  // Ids that arrive in increasing order go to the last run: no search for them.
  if (!(key < runs_.back()->keys[0])) return runs_.size() - 1;
  const auto above = std::upper_bound(runs_.begin(), runs_.end(), key,
                                      [](const Key& k, const std::unique_ptr<Run>& run) {
                                        return k < run->keys[0];
                                      });
  return above == runs_.begin() ? 0 : static_cast<size_t>(above - runs_.begin()) - 1;
}

void KeyOrder::Insert(const UUID& id) {
  const Key key = KeyOf(id);
  if (runs_.empty()) {
    runs_.push_back(std::make_unique<Run>());
    runs_[0]->keys[0] = key;
    runs_[0]->size = 1;
    ++size_;
    return;
  }
  size_t runIndex = RunFor(key);
  Run* run = runs_[runIndex].get();
  size_t index =
      static_cast<size_t>(std::lower_bound(run->keys, run->keys + run->size, key) - run->keys);
  if (run->size == kRunKeys) {
    const bool pastEnd = index == kRunKeys;
    // A key past a full run's end is still below the next run's first key, or RunFor would have
    // picked that run, so index 0 there keeps the order.
    if (pastEnd && runIndex + 1 < runs_.size() && runs_[runIndex + 1]->size < kRunKeys) {
      run = runs_[runIndex + 1].get();
      index = 0;
    } else {
      // Both allocations come before anything moves: if either throws, nothing changed.
      auto added = std::make_unique<Run>();
      Run* const right = added.get();
      runs_.insert(runs_.begin() + static_cast<ptrdiff_t>(runIndex) + 1, std::move(added));
      if (pastEnd) {
        run = right;
        index = 0;
      } else {
        // Example: a full run of 60 keeps 30 and gives 30 to the right; index 45 moves right as
        // 15, and index 30 stays as the left run's new last key.
        constexpr size_t kHalf = kRunKeys / 2;
        std::copy(run->keys + kHalf, run->keys + kRunKeys, right->keys);
        right->size = kRunKeys - kHalf;
        run->size = kHalf;
        if (index > kHalf) {
          run = right;
          index -= kHalf;
        }
      }
    }
  }
  std::copy_backward(run->keys + index, run->keys + run->size, run->keys + run->size + 1);
  run->keys[index] = key;
  ++run->size;
  ++size_;
}

KeyOrder::Cursor KeyOrder::UpperBound(const UUID& id) const {
  if (runs_.empty()) return Begin();
  const Key key = KeyOf(id);
  size_t runIndex = RunFor(key);
  const Run& run = *runs_[runIndex];
  size_t index =
      static_cast<size_t>(std::upper_bound(run.keys, run.keys + run.size, key) - run.keys);
  // No key of this run is above key and the next run's first key is, so the answer is that run's
  // start, or the end cursor once runIndex reaches runs_.size().
  if (index == run.size) {
    ++runIndex;
    index = 0;
  }
  return Cursor(*this, runIndex, index);
}

KeyOrder::Cursor KeyOrder::At(size_t position) const {
  if (position >= size_) return Cursor(*this, runs_.size(), 0);
  size_t runIndex = 0;
  while (position >= runs_[runIndex]->size) position -= runs_[runIndex++]->size;
  return Cursor(*this, runIndex, position);
}

size_t KeyOrder::RemoveIf(const std::function<bool(const UUID&)>& remove,
                          const std::function<void(const UUID&)>& upcoming) {
  struct TidyOnExit {
    KeyOrder& order;
    ~TidyOnExit() { order.Tidy(); }
  } tidy{*this};
  // The place upcoming hears of next; always past the one remove is asked about, where
  // nothing has moved yet.
  Cursor ahead = Begin();
  const auto hearNext = [&] {
    if (!upcoming || ahead.AtEnd()) return;
    upcoming(ahead.Id());
    ahead.Advance();
  };
  for (size_t i = 0; i < kUpcomingAhead; ++i) hearNext();

  size_t removed = 0;
  for (const std::unique_ptr<Run>& run : runs_) {
    Key* const keys = run->keys;
    const size_t size = run->size;
    size_t kept = 0;
    size_t index = 0;
    try {
      for (; index < size; ++index) {
        hearNext();
        if (remove(IdOf(keys[index]))) {
          ++removed;
          --size_;
        } else {
          keys[kept++] = keys[index];
        }
      }
    } catch (...) {
      // The id remove was asked about stays, with every one after it.
      std::copy(keys + index, keys + size, keys + kept);
      // size_ was lowered at each removal as it happened, so it already matches what the runs now
      // hold.
      run->size = kept + (size - index);
      throw;
    }
    run->size = kept;
  }
  return removed;
}

void KeyOrder::Tidy() noexcept {
  size_t kept = 0;
  for (size_t i = 0; i < runs_.size(); ++i) {
    Run& run = *runs_[i];
    if (run.size == 0) continue;
    if (kept != 0) {
      Run& left = *runs_[kept - 1];
      // Example: a left run of 20 takes a run of 10, but 40 and 10 stay apart because 50 exceeds
      // kMergedRun; a merged left run is checked again against the run after.
      if ((left.size < kSmallRun || run.size < kSmallRun) && left.size + run.size <= kMergedRun) {
        std::copy(run.keys, run.keys + run.size, left.keys + left.size);
        left.size += run.size;
        run.size = 0;
        continue;
      }
    }
    if (kept != i) std::swap(runs_[kept], runs_[i]);
    ++kept;
  }
  runs_.erase(runs_.begin() + static_cast<ptrdiff_t>(kept), runs_.end());
}

}  // namespace quorvel::halvoren::server
