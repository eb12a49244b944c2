/*
 * Rounds a block inward to 2 MiB boundaries before advising huge pages.
 */
#include "MemoryHints.h"

#include <sys/mman.h>

namespace quorvel {

void AdviseLargePages(void* block, size_t bytes) {
  constexpr uintptr_t kLargePage = uintptr_t{2} << 20;
  // Block at 1 MiB, 4 MiB long: start 2 MiB, end 4 MiB.
  const uintptr_t start =
      (reinterpret_cast<uintptr_t>(block) + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(kLargePage - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace quorvel
