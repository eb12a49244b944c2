#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "MemoryHints.h"
#include "Uuid.h"

namespace quorvel::halvoren::server {

// Holds values by their UUID in one flat array of slots, each value inside its slot, so that
// where a value lives follows from its id alone: a lookup reads no address on its way to the
// value, where a slot that held the value's address would cost a second miss. A walk that
// knows its next ids has their places brought into the cache meanwhile (PrefetchMark, then
// PrefetchFound).
//
// Open addressing with linear probing: a value lies in its home slot or in the first free
// one after it (wrapping at the end). Beside the values, a 32-bit mark per slot, from the
// key's hash, tells whether the slot is taken: a probe passes the slots of other keys by
// their marks, 16 to a cache line, reading only the value whose mark matches; growing and
// shifting take each value's home from its mark and never read its key. At most four
// fifths of the slots are taken; beyond that the array grows by a quarter, not by doubling:
// values are large, and a table that had just doubled would leave more than half of its
// bytes empty. A removal shifts the following values of its run back, so a probe ends at
// the first empty slot.
//
// Growing and removing move values between slots (a Value must be nothrow move
// constructible): a Value* is valid until the next Emplace or Erase.
//
// Not thread-safe: the owner serialises every operation.
template <class Value, class KeyOf>
class DisplayStore {
  static_assert(std::is_nothrow_move_constructible_v<Value>, "values move between slots");

 public:
  DisplayStore() = default;
  DisplayStore(const DisplayStore&) = delete;
  DisplayStore& operator=(const DisplayStore&) = delete;
  ~DisplayStore() {
    for (size_t slot = 0; slot < capacity_; ++slot) {
      if (marks_[slot] != kEmpty) std::destroy_at(ValueAt(slot));
    }
  }

  // The value of id, or null.
  Value* Find(const UUID& id) {
    const size_t slot = SlotOf(id);
    return slot == kAbsent ? nullptr : ValueAt(slot);
  }
  const Value* Find(const UUID& id) const {
    const size_t slot = SlotOf(id);
    return slot == kAbsent ? nullptr : ValueAt(slot);
  }

  // Constructs the value of id, which must be absent, from args; the value's key must be id.
  // May throw bad_alloc, or what constructing the value throws, and then holds what it held.
  template <class... Args>
  Value& Emplace(const UUID& id, Args&&... args) {
    if ((size_ + 1) * 5 > capacity_ * 4) Grow();
    const uint32_t mark = MarkOf(id);
    const size_t slot = FreeSlotFrom(marks_, capacity_, HomeIn(mark, capacity_));
    Value* const value =
        std::construct_at(RawValueIn(block_.get(), slot), std::forward<Args>(args)...);
    marks_[slot] = mark;
    ++size_;
    return *value;
  }

  // Removes id's value; false when id is absent.
  bool Erase(const UUID& id) {
    size_t hole = SlotOf(id);
    if (hole == kAbsent) return false;
    std::destroy_at(ValueAt(hole));
    // Moves back every later value of the run that could no longer be reached past the hole.
    for (size_t slot = Next(hole); marks_[slot] != kEmpty; slot = Next(slot)) {
      const size_t home = HomeIn(marks_[slot], capacity_);
      const bool reachable = hole < slot ? (home > hole && home <= slot)
                                         : (home > hole || home <= slot);
      if (reachable) continue;
      std::construct_at(RawValueIn(block_.get(), hole), std::move(*ValueAt(slot)));
      std::destroy_at(ValueAt(slot));
      marks_[hole] = marks_[slot];
      hole = slot;
    }
    marks_[hole] = kEmpty;
    --size_;
    return true;
  }

  size_t Size() const { return size_; }
  size_t Capacity() const { return capacity_; }

  // Brings id's home mark into the cache; for the owner, ahead of a PrefetchFound.
  void PrefetchMark(const UUID& id) const {
    if (capacity_ != 0) {
      PrefetchLine(reinterpret_cast<uintptr_t>(&marks_[HomeIn(MarkOf(id), capacity_)]));
    }
  }

  // Brings the value of id into the cache, wherever its probe ends; for the owner, which
  // reads the marks (best brought in by PrefetchMark some time before).
  void PrefetchFound(const UUID& id) const {
    if (size_ == 0) return;
    const uint32_t mark = MarkOf(id);
    for (size_t slot = HomeIn(mark, capacity_); marks_[slot] != kEmpty; slot = Next(slot)) {
      if (marks_[slot] == mark) {
        PrefetchLines(reinterpret_cast<uintptr_t>(block_.get()) + slot * sizeof(Value),
                      sizeof(Value));
        return;
      }
    }
  }

 private:
  static constexpr size_t kInitialCapacity = 16;
  static constexpr size_t kAbsent = ~size_t{0};
  static constexpr uint32_t kEmpty = 0;

  struct FreeBlock {
    void operator()(std::byte* block) const {
      ::operator delete(block, std::align_val_t{kCacheLineBytes});
    }
  };
  using Block = std::unique_ptr<std::byte, FreeBlock>;

  // The values of a block come first, from its start, then the marks.
  static size_t MarksOffset(size_t capacity) { return capacity * sizeof(Value); }
  static Block Allocate(size_t capacity) {
    if (capacity > SIZE_MAX / (sizeof(Value) + sizeof(uint32_t))) throw std::bad_alloc();
    const size_t bytes = MarksOffset(capacity) + capacity * sizeof(uint32_t);
    Block block(
        static_cast<std::byte*>(::operator new(bytes, std::align_val_t{kCacheLineBytes})));
    // Lookups land anywhere in the block: with small pages nearly each is a TLB miss too.
    AdviseLargePages(block.get(), bytes);
    return block;
  }
  static Value* RawValueIn(std::byte* block, size_t slot) {
    return reinterpret_cast<Value*>(block + slot * sizeof(Value));
  }
  Value* ValueAt(size_t slot) const { return std::launder(RawValueIn(block_.get(), slot)); }

  // 32 bits of a hash that mixes every bit of the id into them (identifiers of one host often
  // differ only in a few bits of one field); never kEmpty.
  static uint32_t MarkOf(const UUID& id) {
    const uint64_t high = uint64_t{id.Data1()} << 32 | uint64_t{id.Data2()} << 16 | id.Data3();
    uint64_t bits = high * 0x9E3779B97F4A7C15ull ^ id.Data4Value();
    bits ^= bits >> 31;
    bits *= 0xBF58476D1CE4E5B9ull;
    bits ^= bits >> 29;
    const auto mark = static_cast<uint32_t>(bits >> 32);
    return mark == kEmpty ? 1 : mark;
  }
  // The mark scaled to the capacity, which need not be a power of two. The scaling keeps the
  // marks' order, so values taken in slot order come in the order of their new homes when
  // the array grows.
  static size_t HomeIn(uint32_t mark, size_t capacity) {
    return static_cast<size_t>((uint64_t{mark} * capacity) >> 32);
  }
  static size_t FreeSlotFrom(const uint32_t* marks, size_t capacity, size_t slot) {
    while (marks[slot] != kEmpty) slot = slot + 1 == capacity ? 0 : slot + 1;
    return slot;
  }
  size_t Next(size_t slot) const { return slot + 1 == capacity_ ? 0 : slot + 1; }

  // The slot holding id's value, or kAbsent. Reads a value only where the marks agree.
  size_t SlotOf(const UUID& id) const {
    if (size_ == 0) return kAbsent;
    const uint32_t mark = MarkOf(id);
    for (size_t slot = HomeIn(mark, capacity_);; slot = Next(slot)) {
      const uint32_t here = marks_[slot];
      if (here == kEmpty) return kAbsent;
      if (here == mark && KeyOf()(*ValueAt(slot)) == id) return slot;
    }
  }

  void Grow() {
    const size_t capacity = capacity_ == 0 ? kInitialCapacity : capacity_ + capacity_ / 4;
    Block block = Allocate(capacity);  // may throw: nothing has changed yet
    auto* const marks = reinterpret_cast<uint32_t*>(block.get() + MarksOffset(capacity));
    std::fill_n(marks, capacity, kEmpty);
    if (size_ != 0) {
      // Starting past an empty slot, the values come in the order of their homes, and their
      // new homes follow in the same order: the moves fill the new array front to back.
      size_t start = 0;
      while (marks_[start] != kEmpty) ++start;
      for (size_t step = 0, slot = start; step < capacity_; ++step, slot = Next(slot)) {
        const uint32_t mark = marks_[slot];
        if (mark == kEmpty) continue;
        const size_t to = FreeSlotFrom(marks, capacity, HomeIn(mark, capacity));
        Value* const value = ValueAt(slot);
        std::construct_at(RawValueIn(block.get(), to), std::move(*value));
        std::destroy_at(value);
        marks[to] = mark;
        marks_[slot] = kEmpty;
      }
    }
    block_ = std::move(block);
    marks_ = marks;
    capacity_ = capacity;
  }

  Block block_;
  uint32_t* marks_ = nullptr;  // in block_; kEmpty, or the mark of the key whose value is there
  size_t capacity_ = 0;
  size_t size_ = 0;
};

}  // namespace quorvel::halvoren::server
