#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "Uuid.h"

namespace quorvel::halvoren::server {

// Finds a value by its UUID in one probe of a flat table of 8-byte slots. A slot holds the
// value's address and, in the address's unused top 16 bits, a tag of the key's hash: a
// probe compares tags and reads a value only when its tag matches, which leaves one read of
// a wrong value in 65,536. The value holds its key (KeyOf), which the caller reads anyway
// to update it; keeping it out of the slot makes the slots a third of their size, so that
// the slots of a large directory stay in the cache where a node-based map would miss on
// every dependent read.
//
// Open addressing with linear probing; at most three quarters of the slots are taken (the
// table doubles beyond that), and a removal shifts the following entries back, so a probe
// ends at the first empty slot. Growing and removing read the keys of the values they move.
//
// Values must live below 2^48 (every user-space address of x86-64 and AArch64 Linux does,
// unless a program maps memory above it on purpose); Insert checks.
//
// Not thread-safe: the owner serialises every operation, except PrefetchSlot, which any
// thread may call at any time. Values are not owned.
template <class Value, class KeyOf>
class DisplayIndex {
 public:
  // The value of id, or null.
  Value* Find(const UUID& id) const {
    const size_t slot = SlotOf(id);
    return slot == capacity_ ? nullptr : ValueOf(slots_[slot]);
  }

  // Asks the processor to bring id's home slot into the cache ahead of a Find or Insert, so
  // that the caller's other work overlaps the memory's latency. Reads only the published
  // location and size of the slots; prefetching memory given up meanwhile is harmless (a
  // prefetch never faults), so this needs no lock and changes nothing.
  void PrefetchSlot(const UUID& id) const {
    const uintptr_t slots = publishedSlots_.load(std::memory_order_acquire);
    const size_t capacity = publishedCapacity_.load(std::memory_order_acquire);
    if (slots == 0 || capacity == 0) return;
    const uintptr_t slot = slots + HomeIn(Mix(id), capacity) * sizeof(uint64_t);
    __builtin_prefetch(reinterpret_cast<const void*>(slot));
  }

  // Adds value, whose key must not be present. May throw bad_alloc, and then changes
  // nothing; throws std::length_error for a value at an address the slot cannot hold.
  void Insert(Value* value) {
    const auto address = reinterpret_cast<uintptr_t>(value);
    if (value == nullptr || (address & kTagMask) != 0) {
      throw std::length_error("DisplayIndex: value address out of range");
    }
    if ((size_ + 1) * 4 > capacity_ * 3) Grow();
    Place(MixOf(*value), value);
    ++size_;
  }

  // Removes id if present.
  void Erase(const UUID& id) {
    size_t hole = SlotOf(id);
    if (hole == capacity_) return;
    // Moves back every later entry of the run that may no longer be reached past the hole.
    for (size_t slot = Next(hole); slots_[slot] != 0; slot = Next(slot)) {
      const size_t home = HomeIn(MixOf(*ValueOf(slots_[slot])), capacity_);
      const bool reachable = hole < slot ? (home > hole && home <= slot)
                                         : (home > hole || home <= slot);
      if (reachable) continue;
      slots_[hole] = slots_[slot];
      hole = slot;
    }
    slots_[hole] = 0;
    --size_;
  }

  size_t Size() const { return size_; }

 private:
  static constexpr unsigned kTagShift = 48;
  static constexpr uint64_t kTagMask = ~((uint64_t{1} << kTagShift) - 1);

  // Mixes every bit of the id into the low bits the mask keeps: identifiers of one host
  // often differ only in a few bits of one field.
  static uint64_t Mix(const UUID& id) {
    const uint64_t high = uint64_t{id.Data1()} << 32 | uint64_t{id.Data2()} << 16 | id.Data3();
    uint64_t bits = high * 0x9E3779B97F4A7C15ull ^ id.Data4Value();
    bits ^= bits >> 31;
    bits *= 0xBF58476D1CE4E5B9ull;
    bits ^= bits >> 29;
    return bits;
  }
  static uint64_t MixOf(const Value& value) { return Mix(KeyOf()(value)); }
  // The top bits, which no table is large enough to use for its home slots.
  static uint64_t TagOf(uint64_t mixed) { return mixed & kTagMask; }
  static size_t HomeIn(uint64_t mixed, size_t capacity) {
    return static_cast<size_t>(mixed) & (capacity - 1);
  }
  static Value* ValueOf(uint64_t word) {
    return reinterpret_cast<Value*>(static_cast<uintptr_t>(word & ~kTagMask));
  }
  size_t Next(size_t slot) const { return (slot + 1) & (capacity_ - 1); }

  // The slot holding id's value, or capacity_ when id is absent. A probe reads a value only
  // where the tag matches.
  size_t SlotOf(const UUID& id) const {
    if (capacity_ == 0) return capacity_;
    const uint64_t mixed = Mix(id);
    const uint64_t tag = TagOf(mixed);
    for (size_t slot = HomeIn(mixed, capacity_);; slot = Next(slot)) {
      const uint64_t word = slots_[slot];
      if (word == 0) return capacity_;
      if ((word & kTagMask) == tag && KeyOf()(*ValueOf(word)) == id) return slot;
    }
  }

  void Place(uint64_t mixed, Value* value) {
    size_t slot = HomeIn(mixed, capacity_);
    while (slots_[slot] != 0) slot = Next(slot);
    slots_[slot] = TagOf(mixed) | reinterpret_cast<uintptr_t>(value);
  }

  void Grow() {
    const size_t oldCapacity = capacity_;
    std::unique_ptr<uint64_t[]> old = std::move(slots_);
    try {
      capacity_ = oldCapacity == 0 ? kInitialCapacity : 2 * oldCapacity;
      slots_ = std::make_unique<uint64_t[]>(capacity_);
    } catch (...) {
      capacity_ = oldCapacity;
      slots_ = std::move(old);
      throw;
    }
    // Every value is read for its key, in slot order, not in memory order: fetching a few
    // ahead keeps several of those reads in flight in a table larger than the cache.
    constexpr size_t kAhead = 8;
    for (size_t slot = 0; slot < oldCapacity; ++slot) {
      if (slot + kAhead < oldCapacity && old[slot + kAhead] != 0) {
        __builtin_prefetch(ValueOf(old[slot + kAhead]));
      }
      if (old[slot] == 0) continue;
      Value* const value = ValueOf(old[slot]);
      Place(MixOf(*value), value);
    }
    publishedSlots_.store(reinterpret_cast<uintptr_t>(slots_.get()), std::memory_order_release);
    publishedCapacity_.store(capacity_, std::memory_order_release);
  }

  static constexpr size_t kInitialCapacity = 16;

  std::unique_ptr<uint64_t[]> slots_;  // 0: empty; else the tag and the value's address
  size_t capacity_ = 0;  // a power of two, or 0
  size_t size_ = 0;
  // slots_ and capacity_ for PrefetchSlot, which may read them while the owner changes them;
  // as numbers, since the slots they name may already be gone.
  std::atomic<uintptr_t> publishedSlots_{0};
  std::atomic<size_t> publishedCapacity_{0};
};

}  // namespace quorvel::halvoren::server
