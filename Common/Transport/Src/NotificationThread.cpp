/*
 * Fans a transport's notifications out to the registered sinks in two ways. For connection events,
 * OnEvent writes one request stream per sink holding the connection id, the event and the sink
 * pointer. It queues each stream on this object's own ExecutionQueue under the nil id, and
 * ExecuteStub with DeliverEventFrom replays them on the thread. Messages skip the queue:
 * OnDataReady reads a lock-free snapshot of the sink set that AddNotify and RemoveNotify
 * republish. Initialize must run before queued events are delivered, and the destructor stops the
 * thread and then drains what is left without calling sinks.
 */
#include "NotificationThread.h"

#include <cassert>
#include <utility>
#include <vector>

#include "Clock.h"
#include "LogSite.h"
#include "MethodGuard.h"
#include "StreamPointer.h"

namespace quorvel {
namespace {
// The test expects log lines from this code to carry exactly this source text.
constexpr char kLogSource[] = "Common/Transport/Src/NetworkTransportImpl";

// Every delivery is queued under the nil identifier, where this object is its own stub.
const UUID kDeliveryObjectId{};
}  // namespace

NotificationThread::~NotificationThread() {
  // Stopping first means no thread runs the queue while the drain below does.
  ThreadStop();
  // What is still queued is dropped, but each delivery's streams are given back only by its
  // own execution. (Never initialised: the stub is not registered yet.)
  discarding_.store(true);
  // After Initialize the stub is already registered and this call fails; its result is ignored
  // either way.
  AddStub(kDeliveryObjectId, this);
  // Runs every leftover delivery on the destroying thread: DeliverEventFrom consumes each stream
  // but skips the sink, and OnOwnThread returns true so ExecuteStub's assertion holds.
  ProcessQueue();
}

Result NotificationThread::Initialize() {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::NotificationThread::Initialize");
  return QGUARD([&]() -> Result {
    // A failing AddStub is taken to mean a second call, because the nil id already has its stub.
    if (Failed(AddStub(kDeliveryObjectId, this))) {
      return QRESULT(E_ALREADYINITIALIZED, "Already initialized.");
    }
    ThreadStart(kInfinite);
    return S_OK;
  });
}

Result NotificationThread::AddNotify(ITransport::ITransportNotify* sink) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::NotificationThread::AddNotify");
  return QGUARD([&]() -> Result {
    if (sink == nullptr) return QRESULT(E_INVALIDPOINTER, "Invalid Pointer");
    CriticalSectionGuard guard(sinkLock_);
    // A duplicate leaves the set unchanged, yet a fresh list is still published.
    sinks_.insert(sink);
    PublishSinksLocked();
    return S_OK;
  });
}

Result NotificationThread::RemoveNotify(ITransport::ITransportNotify* sink) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::NotificationThread::RemoveNotify");
  return QGUARD([&]() -> Result {
    CriticalSectionGuard guard(sinkLock_);
    sinks_.erase(sink);
    PublishSinksLocked();
    return S_OK;
  });
}

template <class WriteRequest>
Result NotificationThread::QueueDelivery(Method method, WriteRequest&& write) {
  RefPtr<IDataStream> request;
  RefPtr<IDataStream> reply;
  // Both streams are made because Execute takes a reply too; any creation or write failure returns
  // before anything is queued.
  Result result = CreateNetworkDataStream(request);
  if (Succeeded(result)) result = CreateNetworkDataStream(reply);
  if (Succeeded(result)) result = std::forward<WriteRequest>(write)(*request);
  if (Failed(result)) return result;
  // The nil object id routes the delivery to this object's own stub; the final null means no
  // completion event is signalled.
  return Execute(kDeliveryObjectId, method, request.get(), reply.get(), 0, nullptr);
}

Result NotificationThread::OnEvent(const UUID& connectionId, uint32_t event) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::NotificationThread::OnEvent");
  return QGUARD([&]() -> Result {
    // The lock spans the whole loop, so every delivery for one raise is queued before a
    // RemoveNotify can take effect, and a sink removed afterwards still receives them.
    CriticalSectionGuard guard(sinkLock_);
    for (ITransport::ITransportNotify* sink : sinks_) {
      QueueDelivery(DeliverEvent, [&](IDataStream& request) -> Result {
        Result result = connectionId.Serialize(&request);
        if (Succeeded(result)) result = request.WriteUInt32(event);
        // Only the raw pointer travels in the stream, with no reference, so the sink must outlive
        // the delivery.
        if (Succeeded(result)) result = WritePointer(request, sink);
        return result;
      });
    }
    // One signal wakes the thread for all deliveries just queued; it is sent even when there are
    // no sinks.
    ThreadSignal();
    return S_OK;
  });
}

Result NotificationThread::OnAccepted(const UUID& connectionId) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::NotificationThread::OnAccepted");
  return QGUARD([&]() -> Result {
    std::vector<ITransport::ITransportNotify*> sinks;
    {
      CriticalSectionGuard guard(sinkLock_);
      // Copied under the lock, then called without it, so no sink runs while sinkLock_ is held.
      sinks.assign(sinks_.begin(), sinks_.end());
    }
    for (ITransport::ITransportNotify* sink : sinks) sink->OnEvent(connectionId, ConnectionOpened);
    return S_OK;
  });
}

void NotificationThread::PublishSinksLocked() {
  // Each change appends a new immutable list: after adding A and then B, sinkLists_ holds {A} and
  // {A,B}, and a reader still on {A} stays valid.
  sinkLists_.push_back(std::make_unique<const SinkList>(sinks_.begin(), sinks_.end()));
  // Release pairs with the acquire load in OnDataReady, so a reader sees the list fully built.
  currentSinks_.store(sinkLists_.back().get(), std::memory_order_release);
}

Result NotificationThread::OnDataReady(const UUID& connectionId, const UUID& messageType,
                                       IDataStream* payload) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::NotificationThread::OnDataReady");
  return QGUARD([&]() -> Result {
    if (payload == nullptr) return QRESULT(E_INVALIDPOINTER, "Invalid Pointer");
    // Read without a lock: every message passes here.
    const SinkList* const sinks = currentSinks_.load(std::memory_order_acquire);
    // Null until the first AddNotify, so messages raised before then reach nobody.
    if (sinks == nullptr) return S_OK;
    for (ITransport::ITransportNotify* sink : *sinks) {
      sink->OnDataReady(connectionId, messageType, payload);
    }
    return S_OK;
  });
}

Result NotificationThread::ExecuteStub(const UUID& /*objectId*/, uint32_t methodId,
                                       IRefCount* request, IRefCount* /*reply*/) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::NotificationThread::ExecuteStub");
  return QGUARD([&]() -> Result {
    assert(OnOwnThread());
    // Only DeliverEvent is ever queued here; any other id fails and is logged.
    if (methodId != DeliverEvent) return QRESULT(E_FAILED, "Invalid method Id");
    auto* stream = dynamic_cast<IDataStream*>(request);
    if (stream == nullptr) return QRESULT(E_INVALIDPOINTER, "Invalid Pointer");
    return DeliverEventFrom(*stream);
  });
}

Result NotificationThread::DeliverEventFrom(IDataStream& request) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::NotificationThread::ExecuteStub");
  UUID connectionId;
  uint32_t event = 0;
  ITransport::ITransportNotify* sink = nullptr;
  // Fields are read in the order QueueDelivery wrote them: connection id, event, sink pointer.
  Result result = connectionId.Deserialize(&request);
  if (Succeeded(result)) result = request.ReadUInt32(event);
  if (Succeeded(result)) result = ReadPointer(request, sink);
  if (Failed(result)) return QRESULT(E_FAILED, "Unable to read notification from stream.");
  // While discarding, the stream is still read but the sink is not called; the sink's own result
  // is dropped.
  if (!discarding_.load()) sink->OnEvent(connectionId, event);
  return S_OK;
}

bool NotificationThread::ThreadInit() {
  // Stored on the new thread so that OnOwnThread can recognise it; the value is zero until then.
  ownThreadId_.store(CurrentThreadId());
  return true;
}

bool NotificationThread::ThreadFunc() {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::NotificationThread::ThreadFunc");
  return QGUARD([&] {
    ProcessQueue();
    return false;
  });
}

bool NotificationThread::OnOwnThread() const {
  // Also true during destruction, because the drain then runs on the destroying thread.
  return discarding_.load() || CurrentThreadId() == ownThreadId_.load();
}

}  // namespace quorvel
