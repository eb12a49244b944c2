#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel {

// Hints about how memory will be used, given to the processor and to the kernel. A hint
// changes no content and cannot fail: a caller that gives none, or the wrong one, gets the
// same results, only later. Any thread may give them at any time.

// The size of the processor's cache line: the unit of a prefetch, and the alignment that keeps
// data of different threads off one line.
inline constexpr size_t kCacheLineBytes = 64;

// Asks the processor to bring the line holding address into the cache for a coming read. The
// address is taken as a number and never dereferenced: it may name memory given up
// meanwhile, since a prefetch never faults.
inline void PrefetchLine(uintptr_t address) {
  __builtin_prefetch(reinterpret_cast<const void*>(address));
  // GCC takes a prefetch for free of side effects: a function that only prefetches looks
  // pure to it, and a call to it whose result (none) goes unused may then be dropped. The
  // empty volatile asm is a side effect that keeps the call.
  asm volatile("" : : "r"(address));
}

// PrefetchLine for every line that the bytes from start touch.
inline void PrefetchLines(uintptr_t start, size_t bytes) {
  for (uintptr_t line = start & ~uintptr_t{kCacheLineBytes - 1}; line < start + bytes;
       line += kCacheLineBytes) {
    PrefetchLine(line);
  }
}

// Asks the kernel to back the whole large pages inside the block with large pages, for a
// block read at random places (with small pages nearly each such read is a TLB miss too).
// Bytes outside those pages are left as they are; a kernel that declines changes nothing.
void AdviseLargePages(void* block, size_t bytes);

}  // namespace quorvel
