/*
 * Serves one client's display enumeration as a series of RPC callbacks, each carrying the next
 * batch of one table view. The view opens on the first NextCallback, so the snapshot starts when
 * the first chunk is built. The counters record a start in the constructor, a completion when the
 * last batch is read, and an abandonment when a series that never completed is destroyed.
 */
#include "EnumerationSeries.h"

#include "DirectoryIds.h"
#include "LogSite.h"

namespace quorvel::halvoren::server {
namespace {
constexpr char kLogSource[] = "DirectoryService/Src/DirectoryService";
}  // namespace

EnumerationSeries::EnumerationSeries(DisplayTable* table, const UUID& target, bool extended,
                                     std::shared_ptr<DirectoryCounters> counters)
    : table_(RefPtr<DisplayTable>::Share(table)),
      target_(target),
      extended_(extended),
      counters_(std::move(counters)) {
  counters_->CountEnumerationStarted();
}

EnumerationSeries::~EnumerationSeries() {
  if (!completed_) counters_->CountEnumerationAbandoned();
}

RefPtr<RpcCallbackThread::CallbackInfo> EnumerationSeries::NextCallback(bool& last) {
  QUORVEL_METHOD("quorvel::halvoren::server::HalvorenDirectoryService::RequestDisplayEnumeration");
  // Opened once, on the first chunk; later calls read on from the same view.
  if (!view_) view_ = table_->OpenView();
  RefPtr<IDataStream> in;
  RefPtr<IDataStream> out;
  CreateNetworkDataStream(in);
  CreateNetworkDataStream(out);
  const bool read = view_->Read(kMaxEntriesPerChunk, [&](const DisplayTable::View::Batch& batch) {
    // The header precedes only non-empty batches, so an empty final batch is a zero count followed
    // by the last flag.
    if (extended_ && !batch.entries.empty()) {
      in->WriteBytes(kExtendedHeaderMarker, sizeof kExtendedHeaderMarker - 1);
      in->WriteUInt16(kExtendedHeaderVersion);
    }
    in->WriteUInt32(static_cast<uint32_t>(batch.entries.size()));
    for (const DisplayTable::Entry* entry : batch.entries) {
      const DisplayTable::Record& display = entry->second;
      entry->first.Serialize(in.get());
      in->WriteString(display.secondaryName);
      in->WriteString(display.primaryName);
      in->WriteUInt32(display.address);
      in->WriteUInt16(display.port);
      in->WriteUInt32(display.tag);
      if (extended_) in->WriteString(display.extension);
    }
    // Each chunk ends with the flag that tells the client whether more follow.
    in->WriteBool(batch.last);
    last = batch.last;
  });
  // completed_ keeps a repeated last batch from being counted twice; the duration is measured from
  // queuedAt_.
  if (read && last && !completed_) {
    completed_ = true;
    counters_->CountEnumerationCompleted(std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - queuedAt_));
  }
  // An overrun view yields no callback; completed_ stays false, so the destructor counts the
  // series as abandoned.
  if (!read) {
    QLOG_INFO("Enumeration abandoned: the client fell too far behind the changes to the table. "
              "Connection ID: %s", target_.ToString().c_str());
    return nullptr;
  }
  return RefPtr<RpcCallbackThread::CallbackInfo>(new RpcCallbackThread::CallbackInfo(
      target_, DirectoryObjectId(), MethodEnumerationChunk, in.get(), out.get()));
}

}  // namespace quorvel::halvoren::server
