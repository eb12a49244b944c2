/*
 * Runs the display directory. Initialize opens the request channel on basePort, then the callback
 * channel, callback thread and stub on basePort + 1, and sets initialized_ last. Remote calls
 * enter through the stub and transport events through OnEvent and OnCallbackChannelEvent. Each
 * pairing operation takes lock_, gets a Change from ConnectionPairings and passes it to
 * ApplyLocked, which starts or stops callback connections and releases waiting enumerations. The
 * purge thread removes stale displays and writes a periodic statistics line.
 */
#include "DirectoryService.h"

#include <chrono>
#include <cinttypes>

#include "Clock.h"
#include "DirectoryIds.h"
#include "DirectoryServiceStub.h"
#include "EnumerationSeries.h"
#include "LogSite.h"
#include "MethodGuard.h"
#include "ProcessStatistics.h"

namespace quorvel::halvoren::server {
namespace {
constexpr char kLogSource[] = "DirectoryService/Src/DirectoryService";
}  // namespace

// Only stores the settings and creates the event forwarder and the empty table; nothing listens
// until Initialize.
HalvorenDirectoryService::HalvorenDirectoryService(uint16_t basePort, const DirectoryTiming& timing)
    : timing_(timing),
      basePort_(basePort),
      callbackChannelEvents_(new CallbackChannelEvents(*this)),
      displays_(new DisplayTable) {
  QUORVEL_METHOD("quorvel::halvoren::server::HalvorenDirectoryService::HalvorenDirectoryService");
  QLOG_INFO("Directory service created");
}

// Stops the purge thread and unhooks this object from both transports before the pairings are
// cleared and the references are dropped.
HalvorenDirectoryService::~HalvorenDirectoryService() {
  ThreadStop();
  if (requestTransport_) requestTransport_->RemoveNotify(this);
  if (callbackTransport_) callbackTransport_->RemoveNotify(callbackChannelEvents_.get());
  {
    CriticalSectionGuard guard(lock_);
    pairings_ = ConnectionPairings();
  }
  callbackTransport_.reset();
  callbackThread_.reset();
  callbackRpc_.reset();
  requestTransport_.reset();
  requestRpc_.reset();
}

Result HalvorenDirectoryService::Initialize() {
  QUORVEL_METHOD("quorvel::halvoren::server::HalvorenDirectoryService::Initialize");
  return QGUARD([&]() -> Result {
    // Not under lock_: the transports started here deliver requests that take lock_ on
    // their own threads, so holding it across their start-up would order the locks both
    // ways. Everything else waits for initialized_, which is set last.
    std::lock_guard<std::mutex> guard(initializeLock_);
    // Cleared for each attempt, so StartProblem reports only the latest attempt; a failure that
    // sets no reason leaves it empty.
    startProblem_.clear();
    return InitializeLocked();
  });
}

Result HalvorenDirectoryService::InitializeLocked() {
  QUORVEL_METHOD("quorvel::halvoren::server::HalvorenDirectoryService::Initialize");
  // Only a completed initialization blocks a new one; after a failure initialized_ is still false,
  // so the next call starts again from transport creation.
  if (initialized_) return QRESULT(E_ALREADYINITIALIZED, "Already initialized");
  QLOG_INFO("Initialization started");

  if (Failed(NetworkTransport::CreateInstance(0, basePort_, requestTransport_)) || !requestTransport_) {
    return QRESULT(E_FAILED, "Unable to create transport");
  }
  if (const Result r = requestTransport_->Initialize(true, true); Failed(r)) {
    // A port that fails to open is the only failure given a reason here; the other failures leave
    // startProblem_ empty.
    startProblem_ = "the request port " + std::to_string(basePort_) + " could not be opened";
    return QRESULT(r, "Unable to initialize transport");
  }
  // Set as soon as the port is open, so ReadFigures reads this transport even when a later step
  // fails.
  requestChannelUp_ = true;
  requestTransport_->SetIdleConnectionPurgeEnabled(true);

  if (Failed(CreateRpc(requestRpc_)) || !requestRpc_) return QRESULT(E_FAILED, "Unable to create RPC");
  if (const Result r = requestRpc_->Initialize(requestTransport_.get(), 0); Failed(r)) {
    return QRESULT(r, "Unable to initialize RPC");
  }
  // Registered for events only once the remote-call object is ready; from here on, closed request
  // connections reach OnEvent.
  requestTransport_->AddNotify(this);

  // The cast wraps, so a basePort of 65535 gives callback port 0.
  const uint16_t callbackPort = static_cast<uint16_t>(basePort_ + 1);
  if (Failed(NetworkTransport::CreateInstance(0, callbackPort, callbackTransport_)) || !callbackTransport_) {
    return QRESULT(E_FAILED, "Unable to create callback transport");
  }
  if (const Result r = callbackTransport_->Initialize(true, true); Failed(r)) {
    startProblem_ = "the callback port " + std::to_string(callbackPort) + " could not be opened";
    return QRESULT(r, "Unable to initialize callback transport");
  }
  callbackChannelUp_ = true;
  callbackTransport_->SetIdleConnectionPurgeEnabled(true);
  // Events from this channel go through the forwarder to OnCallbackChannelEvent, which tells them
  // apart from the request channel's events.
  callbackTransport_->AddNotify(callbackChannelEvents_.get());

  if (Failed(CreateRpc(callbackRpc_)) || !callbackRpc_) {
    return QRESULT(E_FAILED, "Unable to create callbacks RPC");
  }
  if (const Result r = callbackRpc_->Initialize(callbackTransport_.get(), 0); Failed(r)) {
    return QRESULT(r, "Unable to initialize callbacks RPC");
  }
  // Callbacks wait up to 5 ms for the socket; requests keep the default of no wait.
  callbackRpc_->SetWriteOption(5);

  callbackThread_ = MakeRef<RpcCallbackThread>(callbackRpc_.get());
  if (const Result r = callbackThread_->Initialize(); Failed(r)) {
    return QRESULT(r, "Unable to RPC callback thread");
  }

  // The stub holds this directory and the remote-call object holds the stub, so the local
  // reference may end when Initialize returns.
  RefPtr<DirectoryServiceStubImpl> stub = MakeRef<DirectoryServiceStubImpl>(this);
  requestRpc_->AddStub(&DirectoryObjectId(), stub.get());

  // The purge thread starts before initialized_ is set; entry points that check the flag refuse
  // work until every step above has succeeded.
  ThreadStart(kInfinite);
  initialized_ = true;
  QLOG_INFO("Directory service initialization completed");
  return S_OK;
}

Result HalvorenDirectoryService::UpdateDisplay(const UUID& id, const std::string& primaryName,
                                               const std::string& secondaryName,
                                               const uint32_t& address, uint16_t port,
                                               uint32_t tag, std::string extension) {
  QUORVEL_METHOD("quorvel::halvoren::server::HalvorenDirectoryService::UpdateDisplay");
  return QGUARD([&]() -> Result {
    if (!initialized_) return E_NOTINITIALIZED;
    DisplayTable::Record record;
    record.secondaryName = secondaryName;
    record.primaryName = primaryName;
    record.extension = std::move(extension);
    // The stamp is in UTC milliseconds; PurgePass measures the entry's age from it, so each update
    // restarts that age.
    record.lastUpdateTime = NowUtcMs();
    record.address = address;
    record.tag = tag;
    record.port = port;
    QLOG(LevelSpew, 2, "Display Updated - %s %s %x %d", id.ToString().c_str(), primaryName.c_str(),
         address, port);
    displays_->Update(id, std::move(record));
    // Reset by each statistics line, so it counts only the updates since the last line.
    ++updateCount_;
    return QRESULT_ONLY(S_OK);
  });
}

Result HalvorenDirectoryService::AddNotify(const UUID& requestConnectionId,
                                           const UUID& callbackConnectionId,
                                           const UUID& /*objectId*/) {
  QUORVEL_METHOD("quorvel::halvoren::server::HalvorenDirectoryService::AddNotify");
  return QGUARD([&]() -> Result {
    if (!initialized_) return E_NOTINITIALIZED;
    {
      CriticalSectionGuard guard(lock_);
      ConnectionPairings::Change change;
      // Pair fills change with the callback connections to serve or drop and the request
      // connections that now have a target. ApplyLocked acts on it while lock_ is still held,
      // keeping the lock order of lock_ before the callback thread's lock.
      pairings_.Pair(requestConnectionId, callbackConnectionId, change);
      ApplyLocked(change);
    }
    return QRESULT_ONLY(S_OK);
  });
}

Result HalvorenDirectoryService::RemoveNotify(const UUID& requestConnectionId) {
  QUORVEL_METHOD("quorvel::halvoren::server::HalvorenDirectoryService::RemoveNotify");
  return QGUARD([&]() -> Result {
    if (!initialized_) return E_NOTINITIALIZED;
    {
      CriticalSectionGuard guard(lock_);
      ConnectionPairings::Change change;
      pairings_.DissolveRequest(requestConnectionId, change);
      // Enumerations that were waiting for this connection's pairing are discarded with it, and
      // none of them is sent.
      waitingEnumerations_.erase(requestConnectionId);
      ApplyLocked(change);
    }
    return QRESULT_ONLY(S_OK);
  });
}

Result HalvorenDirectoryService::OnDataReady(UUID /*connectionId*/, UUID /*messageType*/,
                                             IDataStream* /*payload*/) {
  return S_OK;
}

Result HalvorenDirectoryService::OnEvent(const UUID& connectionId, uint32_t event) {
  QUORVEL_METHOD("quorvel::halvoren::server::HalvorenDirectoryService::OnEvent");
  return QGUARD([&]() -> Result {
    // Only closings matter on the request channel; other events return S_OK untouched.
    if (event != ConnectionClosed) return S_OK;
    CriticalSectionGuard guard(lock_);
    ConnectionPairings::Change change;
    pairings_.Closed(connectionId, change);
    // The closed id may be a request or a callback connection; the erase does nothing when no
    // enumeration waits under it.
    waitingEnumerations_.erase(connectionId);
    ApplyLocked(change);
    return S_OK;
  });
}

Result HalvorenDirectoryService::OnCallbackChannelEvent(const UUID& connectionId, uint32_t event) {
  QUORVEL_METHOD("quorvel::halvoren::server::HalvorenDirectoryService::OnEvent");
  return QGUARD([&]() -> Result {
    // Every event except an opening takes the request channel's path, so a closed callback
    // connection dissolves its pairs through the same Closed handling.
    if (event != ConnectionOpened) return OnEvent(connectionId, event);
    CriticalSectionGuard guard(lock_);
    ConnectionPairings::Change change;
    // An opening can complete a pairing that AddNotify made before the opening was reported.
    pairings_.CallbackOpened(connectionId, change);
    ApplyLocked(change);
    return S_OK;
  });
}

// Served connections are added first and dropped ones removed next; waiting enumerations are
// queued last, once their target is already known to the callback thread.
void HalvorenDirectoryService::ApplyLocked(const ConnectionPairings::Change& change) {
  for (const UUID& callbackConnectionId : change.served) {
    callbackThread_->AddConnection(callbackConnectionId);
  }
  for (const UUID& callbackConnectionId : change.dropped) {
    callbackThread_->RemoveConnection(callbackConnectionId);
  }
  for (const UUID& requestConnectionId : change.targeted) {
    const auto waiting = waitingEnumerations_.find(requestConnectionId);
    UUID target;
    // A targeted connection with nothing waiting, or with no target any more, is skipped, and any
    // waiting list it has stays for a later change.
    if (waiting == waitingEnumerations_.end() || !pairings_.Target(requestConnectionId, target)) {
      continue;
    }
    // Queued in the order they were requested, each with its own extended flag.
    for (const bool extended : waiting->second) QueueEnumerationLocked(target, extended);
    waitingEnumerations_.erase(waiting);
  }
}

Result HalvorenDirectoryService::RequestDisplayEnumeration(const UUID& requestConnectionId,
                                                           bool extended) {
  QUORVEL_METHOD("quorvel::halvoren::server::HalvorenDirectoryService::RequestDisplayEnumeration");
  return QGUARD([&]() -> Result {
    if (!initialized_) return E_NOTINITIALIZED;
    {
      // The enumeration is only queued to the callback thread here, which makes and sends
      // its chunks as the client takes them.
      CriticalSectionGuard guard(lock_);
      UUID target;
      // There are three cases. A paired connection queues at once; one whose pairing waits for its
      // callback opening keeps the request; any other connection gets E_FAILED and is not counted.
      if (pairings_.Target(requestConnectionId, target)) {
        QueueEnumerationLocked(target, extended);
      } else if (pairings_.Awaits(requestConnectionId)) {
        std::vector<bool>& waiting = waitingEnumerations_[requestConnectionId];
        // The size is checked before the push, so the list holds at most MaxQueuedCallbacks + 1
        // requests. Later requests are dropped but still return S_OK and are counted.
        if (waiting.size() <= RpcCallbackThread::MaxQueuedCallbacks) waiting.push_back(extended);
      } else {
        return E_FAILED;
      }
      // Counts accepted requests, including those still waiting for their pairing.
      ++enumerationCount_;
    }
    return QRESULT_ONLY(S_OK);
  });
}

void HalvorenDirectoryService::QueueEnumerationLocked(const UUID& target, bool extended) {
  // Each enumeration gets its own series over the shared table and counters; the callback thread
  // is handed the series pointer, and this local reference ends on return.
  const RefPtr<EnumerationSeries> series(
      new EnumerationSeries(displays_.get(), target, extended, counters_));
  callbackThread_->CallBackSeries(&target, series.get());
}

bool HalvorenDirectoryService::ThreadFunc() {
  QUORVEL_METHOD("quorvel::halvoren::server::HalvorenDirectoryService::ThreadFunc");
  return QGUARD([&] {
    // With the default of 300, the counter must reach 301 before a pass and then restarts at 0. At
    // 100 ms sleeps, that gives a pass roughly every 30.1 s plus the work time.
    if (++iteration_ > timing_.iterationsPerPurge) {
      iteration_ = 0;
      PurgePass();
    }
    StatisticsStep();
    // A stop ends the pause at once rather than waiting it out.
    WaitForSignal(std::chrono::milliseconds(timing_.iterationSleepMs));
    return true;
  });
}

bool HalvorenDirectoryService::ThreadInit() {
  lastStatisticsTime_ = NowUtcMs();
  return true;
}

void HalvorenDirectoryService::PurgePass() {
  QUORVEL_METHOD("quorvel::halvoren::server::HalvorenDirectoryService::ThreadFunc");
  // A clock set back makes an entry's age huge, so such an entry goes too.
  const size_t purged = displays_->RemoveOlderThan(
      timing_.maxAgeMs, [&](const DisplayTable::Entry& entry, uint64_t now) {
        const DisplayTable::Record& display = entry.second;
        QLOG_INFO("Purged - %s %s %x %d (curTime = %" PRIu64 "  lastUpdateTime = %" PRIu64 ")",
                  entry.first.ToString().c_str(), display.primaryName.c_str(), display.address,
                  display.port, now, display.lastUpdateTime);
      });
  // purgeCount_ feeds the next statistics line and is reset there, while the shared counters keep
  // the total.
  purgeCount_ += static_cast<uint32_t>(purged);
  counters_->CountPurged(purged);
}

void HalvorenDirectoryService::StatisticsStep() {
  QUORVEL_METHOD("quorvel::halvoren::server::HalvorenDirectoryService::ThreadFunc");
  const uint64_t now = NowUtcMs();
  // The subtraction is unsigned, so a clock set back wraps it to a huge value and the line is
  // written at once. With the default of 60000, a line is written once more than 60 s have passed.
  if (now - lastStatisticsTime_ <= timing_.statisticsIntervalMs) return;
  lastStatisticsTime_ = now;

  uint32_t connections = 0;
  uint32_t pending = 0;
  GetCallbackStatistics(connections, pending);
  // Each exchange(0) reads and resets its count in one step, so anything counted while the line is
  // built goes into the next line.
  QLOG_INFO("HDS_STATS, %d, %d, %d, %d, %d, %d, %d, %d, %d, %lld,",
            static_cast<int>(DisplayCount()), static_cast<int>(enumerationCount_.exchange(0)),
            static_cast<int>(updateCount_.exchange(0)), static_cast<int>(purgeCount_.exchange(0)),
            static_cast<int>(connections), static_cast<int>(pending),
            static_cast<int>(cpuUsage_.Read()), static_cast<int>(process_statistics::ThreadCount()),
            static_cast<int>(process_statistics::OpenDescriptorCount()),
            static_cast<long long>(process_statistics::WorkingSetBytes()));
}

void HalvorenDirectoryService::Shutdown() {
  // The purge thread stops first. The channel flags are cleared before finalising, so ReadFigures
  // stops using the transports; removing the stub last ends the reference cycle.
  ThreadStop();
  requestChannelUp_ = false;
  callbackChannelUp_ = false;
  if (requestTransport_) {
    requestTransport_->RemoveNotify(this);
    requestTransport_->Finalize();
  }
  if (callbackTransport_) {
    callbackTransport_->RemoveNotify(callbackChannelEvents_.get());
    callbackTransport_->Finalize();
  }
  if (requestRpc_) requestRpc_->RemoveStub(&DirectoryObjectId());
}

size_t HalvorenDirectoryService::DisplayCount() { return displays_->Size(); }

void HalvorenDirectoryService::GetCallbackStatistics(uint32_t& connectionCount,
                                                     uint32_t& pendingCount) {
  connectionCount = 0;
  pendingCount = 0;
  // Before initialization callbackThread_ may be unset, so both counts stay 0.
  if (initialized_) callbackThread_->GetCallbackStatistics(connectionCount, pendingCount);
}

size_t HalvorenDirectoryService::PairingEntryCount() {
  CriticalSectionGuard guard(lock_);
  return pairings_.EntryCount();
}

std::string HalvorenDirectoryService::StartProblem() {
  std::lock_guard<std::mutex> guard(initializeLock_);
  // After success, or after a recorded port problem, startProblem_ is returned as is; any other
  // state, including before the first Initialize, gets the generic text.
  if (!startProblem_.empty() || initialized_) return startProblem_;
  return "the directory could not start";
}

void HalvorenDirectoryService::ReadFigures(ServiceFigures& figures) {
  // A channel that is not listening is passed as null and leaves its figures untouched; byte and
  // pause counts are read only when the transport exposes counters.
  const auto channel = [](ITransport* transport, ServiceFigures::Channel& out) {
    if (transport == nullptr) return;
    transport->GetStatistics(out.connections);
    if (const TransportCounters* counters = transport->Counters()) {
      out.bytesReceived = TransportCounters::Read(counters->bytesReceived);
      out.bytesSent = TransportCounters::Read(counters->bytesSent);
      out.keepAliveExpiries = TransportCounters::Read(counters->keepAliveExpiries);
      out.readsPaused = TransportCounters::Read(counters->readsPaused);
    }
  };
  figures.requests.port = basePort_;
  figures.callbacks.port = static_cast<uint16_t>(basePort_ + 1);
  channel(requestChannelUp_ ? requestTransport_.get() : nullptr, figures.requests);
  channel(callbackChannelUp_ ? callbackTransport_.get() : nullptr, figures.callbacks);
  if (requestRpc_) figures.requestsWithoutStub = requestRpc_->RequestsWithoutStub();
  figures.displays = displays_->Size();
  figures.pairings = OpenPairingCount();
  GetCallbackStatistics(figures.callbackConnections, figures.callbackPending);
  figures.counters = counters_.get();
  // The since-line counts are loaded without being reset, so reading figures does not disturb the
  // next statistics line.
  figures.updatesSinceLine = updateCount_.load();
  figures.enumerationsSinceLine = enumerationCount_.load();
  figures.purgedSinceLine = purgeCount_.load();
}

size_t HalvorenDirectoryService::OpenPairingCount() {
  CriticalSectionGuard guard(lock_);
  return pairings_.PairCount();
}

bool HalvorenDirectoryService::FindDisplay(const UUID& id, DisplayEntry& entry) {
  DisplayTable::Record record;
  // Find fills a local record, and the entry is built from that record rather than from the table
  // itself.
  if (!displays_->Find(id, record)) return false;
  entry = DisplayEntry{id,           record.secondaryName, record.primaryName,
                       record.address, record.port,        record.tag,
                       record.extension, record.lastUpdateTime};
  return true;
}

}  // namespace quorvel::halvoren::server
