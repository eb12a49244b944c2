#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ConnectionPairings.h"
#include "CpuUsageMeter.h"
#include "DirectoryCounters.h"
#include "CriticalSection.h"
#include "DisplayEntry.h"
#include "DisplayTable.h"
#include "ServiceFigures.h"
#include "IRpc.h"
#include "ITransport.h"
#include "RefCount.h"
#include "Result.h"
#include "RpcCallbackThread.h"
#include "ThreadImpl.h"
#include "Uuid.h"

namespace quorvel::halvoren::server {

// The pacing of the purge thread. The defaults are the service's; tests shorten them.
struct DirectoryTiming {
  // A purge pass runs each time the iteration counter exceeds this (every 301st iteration).
  uint32_t iterationsPerPurge = 300;
  uint32_t iterationSleepMs = 100;
  // An entry older than this is purged (an entry exactly this old survives).
  uint64_t maxAgeMs = 300000;
  // The statistics line is written when more than this has passed since the last one.
  uint64_t statisticsIntervalMs = 60000;
};

// The directory of displays: an in-memory table keyed by the display id (in the order of its
// text), refreshed by display hosts, purged of entries not refreshed for five minutes, and
// enumerated to clients in chunks over their paired callback connection. Each enumeration
// shows the table at one moment and is made chunk by chunk as the client takes the chunks
// (see EnumerationSeries), so it arrives whole at any table size.
//
// It serves on two transports: requests on basePort, callbacks on basePort + 1. A client
// pairs its two connections with AddNotify (method 0 on the request connection); closing
// either one dissolves the pair. Pairs are made only with open callback connections (see
// ConnectionPairings), which the directory learns from the callback transport's events.
//
// Thread-safety: every public operation may be called from any thread. The table has a lock
// of its own; one recursive lock guards the pairings (Initialize has a lock of its own),
// and calls into the callback thread are made under it (lock order: this lock, then the
// callback thread's, then the table's). The purge thread runs ThreadFunc.
//
// Lifetime: the request remote-call object holds the directory's stub, and the stub holds
// the directory, so releasing the owner's reference alone does not destroy it. The owner
// calls Shutdown first, which closes both ports, ends every thread and unregisters the stub.
class HalvorenDirectoryService : public Thread,
                                 public ITransport::ITransportNotify,
                                 public IRefCountImpl {
 public:
  explicit HalvorenDirectoryService(uint16_t basePort, const DirectoryTiming& timing = {});

  // Creates and starts both channels, the callback thread and the stub, then the purge
  // thread. A failure is logged and returned; what was created stays held, and a later
  // call tries again.
  Result Initialize();

  // Inserts or replaces the entry of id, stamped with the current time.
  Result UpdateDisplay(const UUID& id, const std::string& primaryName,
                       const std::string& secondaryName, const uint32_t& address, uint16_t port,
                       uint32_t tag, std::string extension);

  // Pairs a client's request connection with its callback connection. objectId is unused.
  // S_OK also when the callback connection is not open; then nothing is paired.
  Result AddNotify(const UUID& requestConnectionId, const UUID& callbackConnectionId,
                   const UUID& objectId);
  // Dissolves every pair the request connection made.
  Result RemoveNotify(const UUID& requestConnectionId);

  // Queues an enumeration of the table, sent in chunks of at most 1000 entries, to the
  // callback connection paired with requestConnectionId. E_FAILED when it is not paired.
  // When its pairing waits for the callback connection's opening to be reported, the
  // enumeration waits with it.
  Result RequestDisplayEnumeration(const UUID& requestConnectionId, bool extended);

  // ITransport::ITransportNotify of the request channel: a closed connection dissolves its
  // pairs (a closed callback connection too, from OnCallbackChannelEvent).
  Result OnDataReady(UUID connectionId, UUID messageType, IDataStream* payload) override;
  Result OnEvent(const UUID& connectionId, uint32_t event) override;
  // The callback channel's connection events: an opened connection can be paired.
  Result OnCallbackChannelEvent(const UUID& connectionId, uint32_t event);

  // Stops serving: ends the purge thread, finalises both transports (closing both ports and
  // ending their threads, so no notification reaches this object afterwards) and
  // unregisters the stub, which ends the reference cycle. Safe to call more than once.
  void Shutdown();

  // For statistics and tests.
  size_t DisplayCount();
  bool FindDisplay(const UUID& id, DisplayEntry& entry);
  // The callback thread's connection count and pending callbacks (0, 0 before Initialize).
  void GetCallbackStatistics(uint32_t& connectionCount, uint32_t& pendingCount);
  // The number of entries the pairing state holds.
  size_t PairingEntryCount();
  // Request connections whose enumerations have a callback connection to go to.
  size_t OpenPairingCount();
  // What the directory has done since it was made. Any thread.
  DirectoryCounters& Counters() { return *counters_; }
  // Whether Initialize succeeded: both channels listen and the directory serves.
  bool Serving() const { return initialized_; }
  // Why the last Initialize failed, in a few words; empty when it did not. Any thread.
  std::string StartProblem();
  // Fills the directory's and its channels' part of figures. Any thread, once Initialize
  // has returned.
  void ReadFigures(ServiceFigures& figures);
  // The table, for the status page. Any thread.
  DisplayTable& Displays() { return *displays_; }
  uint64_t MaxAgeMs() const { return timing_.maxAgeMs; }

 protected:
  // One iteration of the purge thread: a purge pass every so many iterations, the
  // statistics line at most once a minute, then a short sleep.
  bool ThreadFunc() override;
  // Starts the statistics interval before ThreadStart returns, so the first line comes one
  // interval after the purge thread started.
  bool ThreadInit() override;

 private:
  // Hands the callback channel's events to OnCallbackChannelEvent, so that the directory
  // tells them from the request channel's. Holds no reference: the directory removes it
  // from the callback transport before it goes.
  class CallbackChannelEvents : public ITransport::ITransportNotify, public IRefCountImpl {
   public:
    explicit CallbackChannelEvents(HalvorenDirectoryService& directory) : directory_(directory) {}
    Result OnDataReady(UUID, UUID, IDataStream*) override { return S_OK; }
    Result OnEvent(const UUID& connectionId, uint32_t event) override {
      return directory_.OnCallbackChannelEvent(connectionId, event);
    }

   private:
    ~CallbackChannelEvents() override = default;
    HalvorenDirectoryService& directory_;
  };

  ~HalvorenDirectoryService() override;

  // Tells the callback thread which callback connections to start and stop serving, and
  // queues the enumerations that waited for a pairing.
  void ApplyLocked(const ConnectionPairings::Change& change);
  void QueueEnumerationLocked(const UUID& target, bool extended);

  Result InitializeLocked();
  void PurgePass();
  void StatisticsStep();

  const DirectoryTiming timing_;
  std::atomic<bool> initialized_{false};
  const uint16_t basePort_;
  RefPtr<IRpc> requestRpc_;
  RefPtr<ITransport> requestTransport_;
  RefPtr<IRpc> callbackRpc_;
  RefPtr<RpcCallbackThread> callbackThread_;
  RefPtr<ITransport> callbackTransport_;
  const RefPtr<CallbackChannelEvents> callbackChannelEvents_;
  ConnectionPairings pairings_;
  // Enumerations asked for on a request connection whose pairing waits for the opening of
  // its callback connection (extended or not, in order); as bounded as a callback queue.
  std::map<UUID, std::vector<bool>> waitingEnumerations_;
  const RefPtr<DisplayTable> displays_;
  // Shared with the enumerations, which may end after the directory.
  const std::shared_ptr<DirectoryCounters> counters_ = std::make_shared<DirectoryCounters>();
  // Counted since the last statistics line.
  std::atomic<uint32_t> enumerationCount_{0};
  std::atomic<uint32_t> updateCount_{0};
  std::atomic<uint32_t> purgeCount_{0};
  CpuUsageMeter cpuUsage_;
  CriticalSection lock_;
  // Serialises Initialize calls.
  std::mutex initializeLock_;
  std::string startProblem_;  // guarded by initializeLock_
  // Which channels listen; set by Initialize, read once it has returned.
  std::atomic<bool> requestChannelUp_{false};
  std::atomic<bool> callbackChannelUp_{false};

  // Purge thread state, kept per directory so that two directories in one process do not
  // pace each other.
  uint32_t iteration_ = 0;
  uint64_t lastStatisticsTime_ = 0;
};

}  // namespace quorvel::halvoren::server
