#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Uuid.h"

namespace quorvel::halvoren::server {

// Finds a value by its UUID in one probe of a flat table: the key sits in the slot beside
// the value, so a lookup reads one slot (two when the neighbour is taken) and no key stored
// elsewhere. In a large directory whose nodes have left the cache, every dependent read of
// a node-based map or set is a miss; this is why the table does not use one.
//
// Open addressing with linear probing; at most three quarters of the slots are taken (the
// table doubles beyond that), and a removal shifts the following entries back, so a probe
// ends at the first empty slot. 24 bytes a slot.
//
// Not thread-safe: the owner serialises every operation, except PrefetchSlot, which any
// thread may call at any time. Values are not owned.
template <class Value>
class DisplayIndex {
 public:
  // The value of id, or null.
  Value* Find(const UUID& id) const {
    if (capacity_ == 0) return nullptr;
    const Key key = KeyOf(id);
    for (size_t slot = Home(key);; slot = Next(slot)) {
      const Slot& candidate = slots_[slot];
      if (candidate.value == nullptr) return nullptr;
      if (candidate.key == key) return candidate.value;
    }
  }

  // Asks the processor to bring id's home slot into the cache ahead of a Find or Insert, so
  // that the caller's other work overlaps the memory's latency. Reads only the published
  // location and size of the slots; prefetching memory given up meanwhile is harmless (a
  // prefetch never faults), so this needs no lock and changes nothing.
  void PrefetchSlot(const UUID& id) const {
    const uintptr_t slots = publishedSlots_.load(std::memory_order_acquire);
    const size_t capacity = publishedCapacity_.load(std::memory_order_acquire);
    if (slots == 0 || capacity == 0) return;
    const uintptr_t slot = slots + HomeIn(KeyOf(id), capacity) * sizeof(Slot);
    __builtin_prefetch(reinterpret_cast<const void*>(slot));
  }

  // Adds id, which must not be present, with its (non-null) value. May throw bad_alloc, and
  // then changes nothing.
  void Insert(const UUID& id, Value* value) {
    if ((size_ + 1) * 4 > capacity_ * 3) Grow();
    Place(KeyOf(id), value);
    ++size_;
  }

  // Removes id if present.
  void Erase(const UUID& id) {
    if (capacity_ == 0) return;
    const Key key = KeyOf(id);
    size_t hole = Home(key);
    for (;; hole = Next(hole)) {
      if (slots_[hole].value == nullptr) return;
      if (slots_[hole].key == key) break;
    }
    // Moves back every later entry of the run that may no longer be reached past the hole.
    for (size_t slot = Next(hole); slots_[slot].value != nullptr; slot = Next(slot)) {
      const size_t home = Home(slots_[slot].key);
      const bool reachable = hole < slot ? (home > hole && home <= slot)
                                         : (home > hole || home <= slot);
      if (reachable) continue;
      slots_[hole] = slots_[slot];
      hole = slot;
    }
    slots_[hole] = Slot{};
    --size_;
  }

  size_t Size() const { return size_; }

 private:
  struct Key {
    uint64_t high = 0;  // Data1, Data2, Data3
    uint64_t low = 0;   // Data4, byte 0 most significant
    bool operator==(const Key&) const = default;
  };
  struct Slot {
    Key key;
    Value* value = nullptr;  // null: empty
  };

  static Key KeyOf(const UUID& id) {
    Key key;
    key.high = uint64_t{id.Data1()} << 32 | uint64_t{id.Data2()} << 16 | id.Data3();
    key.low = id.Data4Value();
    return key;
  }

  // Mixes every bit of the key into the low bits the mask keeps: identifiers of one host
  // often differ only in a few bits of one field.
  static size_t HomeIn(const Key& key, size_t capacity) {
    uint64_t bits = key.high * 0x9E3779B97F4A7C15ull ^ key.low;
    bits ^= bits >> 31;
    bits *= 0xBF58476D1CE4E5B9ull;
    bits ^= bits >> 29;
    return static_cast<size_t>(bits) & (capacity - 1);
  }
  size_t Home(const Key& key) const { return HomeIn(key, capacity_); }
  size_t Next(size_t slot) const { return (slot + 1) & (capacity_ - 1); }

  void Place(const Key& key, Value* value) {
    size_t slot = Home(key);
    while (slots_[slot].value != nullptr) slot = Next(slot);
    slots_[slot] = Slot{key, value};
  }

  void Grow() {
    const size_t oldCapacity = capacity_;
    std::unique_ptr<Slot[]> old = std::move(slots_);
    try {
      capacity_ = oldCapacity == 0 ? kInitialCapacity : 2 * oldCapacity;
      slots_ = std::make_unique<Slot[]>(capacity_);
    } catch (...) {
      capacity_ = oldCapacity;
      slots_ = std::move(old);
      throw;
    }
    for (size_t slot = 0; slot < oldCapacity; ++slot) {
      if (old[slot].value != nullptr) Place(old[slot].key, old[slot].value);
    }
    publishedSlots_.store(reinterpret_cast<uintptr_t>(slots_.get()), std::memory_order_release);
    publishedCapacity_.store(capacity_, std::memory_order_release);
  }

  static constexpr size_t kInitialCapacity = 16;

  std::unique_ptr<Slot[]> slots_;
  size_t capacity_ = 0;  // a power of two, or 0
  size_t size_ = 0;
  // slots_ and capacity_ for PrefetchSlot, which may read them while the owner changes them;
  // as numbers, since the slots they name may already be gone.
  std::atomic<uintptr_t> publishedSlots_{0};
  std::atomic<size_t> publishedCapacity_{0};
};

}  // namespace quorvel::halvoren::server
