/*
 * The decrement is acquire-release so the last releaser sees every other holder's writes before
 * OnLastRelease.
 */
#include "RefCount.h"

namespace quorvel {

int32_t IRefCountImpl::AddRef() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }

int32_t IRefCountImpl::Release() {
  const int32_t remaining = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (remaining == 0) OnLastRelease();
  return remaining;
}

}  // namespace quorvel
