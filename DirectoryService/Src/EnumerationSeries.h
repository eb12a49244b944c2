#pragma once

#include <chrono>
#include <memory>

#include "DirectoryCounters.h"
#include "DisplayTable.h"
#include "RefCount.h"
#include "RpcCallbackThread.h"
#include "Uuid.h"

namespace quorvel::halvoren::server {

// One enumeration, as the series of chunks the callback thread sends to a client's callback
// connection: each chunk is made from a view of the table when the connection can take it.
// The view is opened when the first chunk is made, so the enumeration shows the table as it
// was at that moment. Chunks carry up to kMaxEntriesPerChunk entries and only the final one
// is marked last; an empty table gives one chunk of no entries, never with the extended
// header. A view overrun by changes (the client fell too far behind) ends the series without
// its last chunk.
//
// It counts itself in counters: completed when its last chunk was made (with the time since
// it was queued), abandoned when it goes without (the client fell behind, or its connection
// closed first).
//
// Thread-safety: NextCallback is called by the callback thread only.
class EnumerationSeries : public RpcCallbackThread::ICallbackSeries, public IRefCountImpl {
 public:
  EnumerationSeries(DisplayTable* table, const UUID& target, bool extended,
                    std::shared_ptr<DirectoryCounters> counters);

  RefPtr<RpcCallbackThread::CallbackInfo> NextCallback(bool& last) override;

 private:
  ~EnumerationSeries() override;

  const RefPtr<DisplayTable> table_;
  RefPtr<DisplayTable::View> view_;
  const UUID target_;
  const bool extended_;
  const std::shared_ptr<DirectoryCounters> counters_;
  const std::chrono::steady_clock::time_point queuedAt_ = std::chrono::steady_clock::now();
  bool completed_ = false;
};

}  // namespace quorvel::halvoren::server
