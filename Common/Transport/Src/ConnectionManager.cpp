/*
 * Keeps a table of connections keyed by identifier and runs a manager thread that executes calls
 * queued through a stub. A queued call is marshalled into a request stream, the connection
 * identifier first and each stream pointer carrying one reference, and queued under one fixed
 * object identifier; a waiting caller blocks on an event and reads the reply's int32 result.
 * ExecuteStub reads fields back in the same order, though several public operations call their
 * _Internal method on the calling thread directly. Removed connections pass through retired_,
 * released on the manager thread, and writeResults_ lets a failed text write refuse later ones
 * early.
 */
#include "ConnectionManager.h"

#include <cassert>
#include <utility>
#include <vector>

#include "Clock.h"
#include "Event.h"
#include "EventLoop.h"
#include "LogSite.h"
#include "MethodGuard.h"
#include "StreamPointer.h"

// The transport's facade names this class NetworkTransportImpl::ConnectionManager, and so
// do its log lines.
#define QMANAGER(name) "quorvel::NetworkTransportImpl::ConnectionManager::" name

namespace quorvel {
namespace {
constexpr char kLogSource[] = "Common/Transport/Src/NetworkTransportImpl";

// The manager registers itself, and queues every call, under the nil identifier.
const UUID& ManagerObjectId() {
  // A function-local static, so the stub registration and every queued call use the very same
  // identifier object.
  static const UUID nil;
  return nil;
}

}  // namespace

ConnectionManager::ConnectionManager(uint64_t purgeIntervalMs)
    : purgeIntervalMs_(purgeIntervalMs), lastPurgeTime_(NowUtcMs()) {}

ConnectionManager::~ConnectionManager() {
  QUORVEL_METHOD(QMANAGER("~ConnectionManager"));
  QLOG_SPEW(3, "ConnectionManager - Destructor - BEGIN");
  // The thread stops first, so nothing below races a call being executed.
  ThreadStop();
  QLOG_SPEW(3, "ConnectionManager - Destructor - END");
  // The calls still queued are dropped unexecuted, but the stream references that writes
  // carry must still be given back (the stub is registered here too in case Initialize
  // never ran).
  stopped_ = true;
  AddStub(ManagerObjectId(), this);
  ProcessQueue();
  // Every remaining connection is unlisted and moved to retired_, which ReleaseRetired then
  // empties.
  _InternalDeleteAllConnections();
  // A connection's teardown may retire another one (its loop ending it meanwhile).
  ReleaseRetired();
  // The loops stop once no other transport of the process uses them.
  loops_.reset();
}

Result ConnectionManager::Initialize() {
  QUORVEL_METHOD(QMANAGER("Initialize"));
  return QGUARD([&]() -> Result {
    // The stub is registered and the loops acquired before the thread starts, so the first queued
    // call finds both; without loops the thread is never started.
    AddStub(ManagerObjectId(), this);
    loops_ = EventLoopPool::Acquire();
    if (!loops_) return QRESULT(E_FAILED, "Unable to start the event loops");
    ThreadStart();
    return S_OK;
  });
}

// ---------------------------------------------------------------------------------------
// Public operations: marshal the request, queue it, wait where an answer is needed.

Result ConnectionManager::NewCall(Call& call) {
  // Both streams must exist: the request carries the arguments and the reply receives the int32
  // result that ReadResult reads back.
  if (Failed(CreateNetworkDataStream(call.request)) || Failed(CreateNetworkDataStream(call.reply)) ||
      call.request == nullptr || call.reply == nullptr) {
    return E_FAILED;
  }
  return S_OK;
}

Result ConnectionManager::NewCall(Call& call, const UUID& connectionId) {
  // The identifier is the first field of every per-connection request, the order each stub case
  // deserializes.
  return Failed(NewCall(call)) ? E_FAILED : connectionId.Serialize(call.request.get());
}

Result ConnectionManager::Submit(const CodeLocation& qMethod, uint16_t methodId, const Call& call,
                                 bool wait) {
  if (wait) {
    // The running check applies only to waiting calls; a call queued without waiting is handed to
    // Execute even when the thread is not running.
    if (OnManagerThread()) {
      // It would wait for a call queued behind the one this thread is executing.
      assert(!"waiting connection manager call on the manager thread");
      return QRESULT(E_FAILED, "Waiting call refused on the connection manager thread");
    }
    if (!IsRunning()) return QRESULT(E_NOTINITIALIZED, "Connection manager is not running");
  }
  Event done;
  const Result queued = Execute(ManagerObjectId(), methodId, call.request.get(), call.reply.get(),
                                0, wait ? &done : nullptr);
  if (Failed(queued)) return queued;
  // The thread sleeps between calls, so each queued call is followed by a signal that wakes it.
  ThreadSignal();
  // Waits without limit on the event handed to Execute.
  if (wait) done.Wait(kInfinite);
  return S_OK;
}

Result ConnectionManager::ReadResult(IDataStream& reply) {
  int32_t result = 0;
  // The reply's first int32 is the result; an unreadable reply becomes E_FAILED.
  return Failed(reply.ReadInt32(result)) ? E_FAILED : result;
}

Result ConnectionManager::SubmitForResult(const CodeLocation& qMethod, uint16_t methodId,
                                          const Call& call) {
  const Result queued = Submit(qMethod, methodId, call, true);
  return Failed(queued) ? queued : ReadResult(*call.reply);
}

Result ConnectionManager::AddConnection(Connection* connection) {
  QUORVEL_METHOD(QMANAGER("AddConnection"));
  return QGUARD([&]() -> Result {
    if (connection == nullptr) return QRESULT(E_INVALIDPOINTER, "Invalid Pointer");
    return _InternalAddConnection(connection);
  });
}

Result ConnectionManager::SetKeepAlive(const UUID& connectionId, uint32_t pingIntervalMs,
                                       uint32_t timeoutMs) {
  QUORVEL_METHOD(QMANAGER("SetKeepAlive"));
  return QGUARD([&]() -> Result {
    const Result running = CheckRunning(qMethod);
    if (Failed(running)) return running;
    return _InternalSetKeepAlive(connectionId, pingIntervalMs, timeoutMs);
  });
}

Result ConnectionManager::DeleteConnection(const UUID& connectionId) {
  QUORVEL_METHOD(QMANAGER("DeleteConnection"));
  return QGUARD([&]() -> Result { return _InternalDeleteConnection(connectionId); });
}

bool ConnectionManager::ConnectionReadyForWrite(const UUID& connectionId) {
  QUORVEL_METHOD(QMANAGER("ConnectionReadyForWrite"));
  return QGUARD([&]() -> bool {
    return Succeeded(CheckRunning(qMethod)) && _InternalConnectionReadyForWrite(connectionId);
  });
}

Result ConnectionManager::Write(const UUID& connectionId, const UUID& messageType,
                                IDataStream* const* streams, uint32_t count, uint32_t option) {
  QUORVEL_METHOD(QMANAGER("Write"));
  return QGUARD([&]() -> Result {
    // A null array with count 0 is accepted, but every listed stream must be non-null, checked
    // before the running check.
    if (count > 0 && streams == nullptr) return QRESULT(E_INVALIDPOINTER, "Invalid Pointer");
    for (uint32_t i = 0; i < count; ++i) {
      if (streams[i] == nullptr) return QRESULT(E_INVALIDPOINTER, "Invalid Pointer");
    }
    const Result running = CheckRunning(qMethod);
    if (Failed(running)) return running;
    return _InternalWrite(connectionId, messageType, streams, count, option);
  });
}

Result ConnectionManager::DeleteAllConnections() {
  QUORVEL_METHOD(QMANAGER("DeleteAllConnections"));
  return QGUARD([&]() -> Result { return _InternalDeleteAllConnections(); });
}

bool ConnectionManager::IsPoisoned(const UUID& connectionId) {
  CriticalSectionGuard guard(writeResultsLock_);
  const auto found = writeResults_.find(connectionId);
  // Only E_WRITEFAILED poisons; an identifier with no entry or any other stored result is not
  // poisoned.
  return found != writeResults_.end() && found->second == E_WRITEFAILED;
}

Result ConnectionManager::QueueText(const CodeLocation& qMethod, const UUID& connectionId,
                                    IDataStream* text, uint32_t option, bool wait) {
  if (text == nullptr) return QRESULT(E_INVALIDPOINTER, "Invalid Pointer");
  // A dead connection costs no queue traffic.
  if (IsPoisoned(connectionId)) return E_WRITEFAILED;
  Call call;
  // Request layout: identifier, option, then the stream pointer, the order ExecuteWriteText and
  // DropCall read back.
  if (Failed(NewCall(call, connectionId)) || Failed(call.request->WriteUInt32(option)) ||
      Failed(WritePointer(*call.request, text))) {
    return E_FAILED;
  }
  // An extra reference travels with the queued pointer: if queuing fails, carried gives it back;
  // once queued, Detach leaves it to the RefPtr in ExecuteWriteText or the Release in DropCall.
  RefPtr<IDataStream> carried = RefPtr<IDataStream>::Share(text);
  const Result queued = Submit(qMethod, kWriteText, call, wait);
  if (Failed(queued)) return queued;
  carried.Detach();
  // Only the synchronous variant reads a reply; the other answers S_OK as soon as the call is
  // queued, before the write happens.
  return wait ? ReadResult(*call.reply) : S_OK;
}

Result ConnectionManager::WriteText(const UUID& connectionId, IDataStream* text, uint32_t option) {
  QUORVEL_METHOD(QMANAGER("WriteText"));
  return QGUARD([&]() -> Result { return QueueText(qMethod, connectionId, text, option, false); });
}

Result ConnectionManager::WriteTextSynchronous(const UUID& connectionId, IDataStream* text,
                                               uint32_t option) {
  QUORVEL_METHOD(QMANAGER("WriteTextSynchronous"));
  return QGUARD([&]() -> Result { return QueueText(qMethod, connectionId, text, option, true); });
}

Result ConnectionManager::NotifyWhenWritable(const UUID& connectionId, std::function<void()> wake) {
  QUORVEL_METHOD(QMANAGER("NotifyWhenWritable"));
  return QGUARD([&]() -> Result {
    // Runs on the calling thread without the queue; an unknown identifier answers
    // E_CONNECTIONNOTFOUND.
    Lease connection = Find(connectionId);
    if (!connection) return E_CONNECTIONNOTFOUND;
    connection->NotifyWhenWritable(std::move(wake));
    return S_OK;
  });
}

bool ConnectionManager::ReadOnThisThread(const UUID& connectionId, const Connection::Send& send,
                                         const std::function<bool()>& done,
                                         std::chrono::steady_clock::time_point deadline) {
  // Refused on any event-loop thread, and for an unknown identifier, answering false in both
  // cases.
  if (EventLoop::OnAnyLoopThread()) return false;
  Lease connection = Find(connectionId);
  return connection && connection->ReadOnThisThread(send, done, deadline);
}

Result ConnectionManager::GetPeerIpv4(const UUID& connectionId, uint32_t& peerIpv4) {
  QUORVEL_METHOD(QMANAGER("GetPeerIpv4"));
  return QGUARD([&]() -> Result {
    // Cleared first so every failure leaves 0 in peerIpv4.
    peerIpv4 = 0;
    const Result running = CheckRunning(qMethod);
    if (Failed(running)) return running;
    peerIpv4 = _InternalGetPeerIpv4(connectionId);
    return S_OK;
  });
}

Result ConnectionManager::SetConnectionSocketDscp(const UUID& connectionId, uint32_t dscp) {
  QUORVEL_METHOD(QMANAGER("SetConnectionSocketDscp"));
  return QGUARD([&]() -> Result {
    Call call;
    if (Failed(NewCall(call, connectionId)) || Failed(call.request->WriteUInt32(dscp))) {
      return E_FAILED;
    }
    // Queued and waited for; the manager thread applies the value and the reply carries its
    // result.
    return SubmitForResult(qMethod, kSetConnectionSocketDscp, call);
  });
}

// ---------------------------------------------------------------------------------------
// The stub: unmarshal one queued call on the manager thread.

Result ConnectionManager::ExecuteStub(const UUID& /*objectId*/, uint32_t methodId,
                                      IRefCount* first, IRefCount* second) {
  QUORVEL_METHOD(QMANAGER("ExecuteStub"));
  return QGUARD([&]() -> Result {
    auto* request = dynamic_cast<IDataStream*>(first);
    auto* reply = dynamic_cast<IDataStream*>(second);
    if (request == nullptr || reply == nullptr) {
      return QRESULT(E_INVALIDPOINTER, "Invalid Pointer");
    }
    // Once the destructor sets stopped_, no queued call runs; DropCall only gives back carried
    // references.
    if (stopped_) return DropCall(static_cast<uint16_t>(methodId), *request);
    UUID connectionId;
    switch (static_cast<uint16_t>(methodId)) {
      case kAddConnection:
        return ExecuteAddConnection(qMethod, *request, *reply);
      case kSetKeepAlive: {
        uint32_t pingIntervalMs = 0;
        uint32_t timeoutMs = 0;
        connectionId.Deserialize(request);
        request->ReadUInt32(pingIntervalMs);
        request->ReadUInt32(timeoutMs);
        reply->WriteInt32(_InternalSetKeepAlive(connectionId, pingIntervalMs, timeoutMs));
        return S_OK;
      }
      case kDeleteConnection:
        connectionId.Deserialize(request);
        reply->WriteInt32(_InternalDeleteConnection(connectionId));
        return S_OK;
      case kConnectionReadyForWrite:
        connectionId.Deserialize(request);
        reply->WriteBool(_InternalConnectionReadyForWrite(connectionId));
        return S_OK;
      case kWrite:
        return ExecuteWrite(qMethod, *request, *reply);
      case kDeleteAllConnections:
        reply->WriteInt32(_InternalDeleteAllConnections());
        return S_OK;
      case kWriteText:
        return ExecuteWriteText(qMethod, *request, *reply);
      case kGetPeerIpv4:
        connectionId.Deserialize(request);
        reply->WriteUInt32(_InternalGetPeerIpv4(connectionId));
        return S_OK;
      case kSetConnectionSocketDscp: {
        uint32_t dscp = 0;
        connectionId.Deserialize(request);
        request->ReadUInt32(dscp);
        reply->WriteInt32(_InternalSetConnectionSocketDscp(connectionId, dscp));
        return S_OK;
      }
      default:
        return QRESULT(E_FAILED, "Invalid method Id");
    }
  });
}

Result ConnectionManager::ExecuteAddConnection(const CodeLocation& qMethod, IDataStream& request,
                                               IDataStream& reply) {
  Connection* connection = nullptr;
  // The pointer read must be non-null; its reference is not adopted here, since
  // _InternalAddConnection takes one of its own with Share.
  if (Failed(ReadPointer(request, connection)) || connection == nullptr) {
    return QRESULT(E_FAILED, "Unable to read connection pointer from stream.");
  }
  reply.WriteInt32(_InternalAddConnection(connection));
  return S_OK;
}

Result ConnectionManager::ExecuteWrite(const CodeLocation& qMethod, IDataStream& request,
                                       IDataStream& reply) {
  UUID connectionId;
  UUID messageType;
  uint32_t count = 0;
  uint32_t option = 0;
  connectionId.Deserialize(&request);
  messageType.Deserialize(&request);
  // Layout: identifier, message type, count, option, then one stream pointer per count.
  request.ReadUInt32(count);
  request.ReadUInt32(option);
  // Adopts the reference each stream carries; grown one read at a time, so a damaged count
  // cannot make it allocate more than the request holds.
  std::vector<RefPtr<IDataStream>> held;
  std::vector<IDataStream*> streams;
  for (uint32_t i = 0; i < count; ++i) {
    IDataStream* stream = nullptr;
    if (Failed(ReadPointer(request, stream)) || stream == nullptr) {
      return QRESULT(E_FAILED, "Unable to marshal stream pointer from stream.");
    }
    // held adopts each carried reference, so every stream read so far is released when the call
    // returns, even after a failed read partway.
    held.emplace_back(stream);
    streams.push_back(stream);
  }
  reply.WriteInt32(_InternalWrite(connectionId, messageType, streams.data(), count, option));
  return S_OK;
}

Result ConnectionManager::ExecuteWriteText(const CodeLocation& qMethod, IDataStream& request,
                                           IDataStream& reply) {
  UUID connectionId;
  uint32_t option = 0;
  IDataStream* text = nullptr;
  connectionId.Deserialize(&request);
  request.ReadUInt32(option);
  if (Failed(ReadPointer(request, text)) || text == nullptr) {
    return QRESULT(E_FAILED, "Unable to marshal stream pointer from stream.");
  }
  // Adopts the reference QueueText detached and drops it when the call returns.
  const RefPtr<IDataStream> held(text);
  // Only WriteTextSynchronous reads this answer.
  reply.WriteInt32(_InternalWriteText(connectionId, text, option));
  return S_OK;
}

Result ConnectionManager::DropCall(uint16_t methodId, IDataStream& request) {
  UUID skipped;
  uint32_t number = 0;
  // count starts at 1, so a text write releases its single pointer; for kWrite the count comes
  // from the request.
  uint32_t count = 1;
  if (methodId == kWrite) {
    // Skips the identifier and the message type, then reads count and option in ExecuteWrite's
    // order; number only moves past the option.
    skipped.Deserialize(&request);
    skipped.Deserialize(&request);
    request.ReadUInt32(count);
    request.ReadUInt32(number);
  } else if (methodId == kWriteText) {
    skipped.Deserialize(&request);
    request.ReadUInt32(number);
  } else {
    // Other methods carry no reference to give back.
    return S_OK;
  }
  for (uint32_t i = 0; i < count; ++i) {
    IDataStream* stream = nullptr;
    // Stops at the first unreadable or null pointer.
    if (Failed(ReadPointer(request, stream)) || stream == nullptr) break;
    stream->Release();
  }
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// The manager thread.

bool ConnectionManager::ThreadInit() {
  // Recorded on the manager thread itself for OnManagerThread to compare against.
  managerThread_.store(std::this_thread::get_id());
  return true;
}

bool ConnectionManager::ThreadFunc() {
  // Queued calls run first, then the connections they or the loops retired are released, then the
  // purge check.
  ProcessQueue();
  ReleaseRetired();
  PurgeIdleConnectionsIfDue();
  // Sleep until the next queued call wakes the thread, so the purge check runs only after
  // some call was processed.
  return false;
}

void ConnectionManager::PurgeIdleConnectionsIfDue() {
  if (!purgeIdleConnections_.load()) return;
  // Purges only when strictly more than the interval has passed: with 60000 ms and the last purge
  // at t, the first call after t+60000 purges.
  if (NowUtcMs() - lastPurgeTime_ <= purgeIntervalMs_) return;
  // Walked over a copy: an idle connection removes itself from the table. The copy's
  // references go on this thread, after any removal retired the table's.
  std::vector<RefPtr<Connection>> walked;
  {
    AnnotatedSharedMutex::SharedGuard lock(tableLock_);
    walked.reserve(connections_.size());
    for (const auto& entry : connections_) walked.push_back(entry.second);
  }
  for (const RefPtr<Connection>& connection : walked) connection->PurgeIfIdle();
  // Taken after the walk, so the next interval counts from the end of this purge.
  lastPurgeTime_ = NowUtcMs();
}

Result ConnectionManager::CheckRunning(const CodeLocation& qMethod) const {
  if (IsRunning()) return S_OK;
  return QRESULT(E_NOTINITIALIZED, "Connection manager is not running");
}

void ConnectionManager::LetGo(RefPtr<Connection>& connection) {
  // Drops a caller's reference where that cannot end the connection and hands it to the manager
  // thread otherwise.
  if (!connection) return;
  {
    // While the table holds the connection, this reference cannot be the last one.
    AnnotatedSharedMutex::SharedGuard lock(tableLock_);
    const auto found = connections_.find(connection->ConnectionId());
    // The same object is still in the table, whose reference outlives this one, so the reset never
    // runs a teardown; resetting under the shared lock keeps a deletion from removing the entry in
    // between.
    if (found != connections_.end() && found->second == connection) {
      connection.reset();
      return;
    }
  }
  // Not in the table or replaced there: this may be the last reference, so the drop is left to the
  // manager thread.
  Retire(std::move(connection));
}

void ConnectionManager::Retire(RefPtr<Connection> connection) {
  if (!connection) return;
  {
    AnnotatedMutex::Guard guard(retiredLock_);
    retired_.push_back(std::move(connection));
  }
  // Wakes the manager thread so its ReleaseRetired drops the reference.
  ThreadSignal();
}

void ConnectionManager::ReleaseRetired() {
  for (;;) {
    std::vector<RefPtr<Connection>> released;
    {
      AnnotatedMutex::Guard guard(retiredLock_);
      // Swapped out under the lock and cleared outside it, so a teardown that retires another
      // connection can take retiredLock_; the loop then picks up what those teardowns added.
      released.swap(retired_);
    }
    if (released.empty()) return;
    released.clear();
  }
}

bool ConnectionManager::OnManagerThread() const {
  return std::this_thread::get_id() == managerThread_.load();
}

Connection* ConnectionManager::DispatchingHere(const UUID& connectionId) const {
  Connection* const connection = Connection::Dispatching();
  // Only a connection this thread is dispatching, owned by this manager, still listed and with the
  // same identifier qualifies; otherwise the caller goes through the table.
  if (connection == nullptr || connection->Owner() != this || !connection->IsListed() ||
      connection->ConnectionId() != connectionId) {
    return nullptr;
  }
  return connection;
}

ConnectionManager::Lease ConnectionManager::Find(const UUID& connectionId) {
  RefPtr<Connection> found;
  {
    AnnotatedSharedMutex::SharedGuard lock(tableLock_);
    const auto entry = connections_.find(connectionId);
    // The reference is copied under the shared lock, so the connection stays alive after the lock
    // is released even if it is deleted meanwhile.
    if (entry != connections_.end()) found = entry->second;
  }
  return Lease(*this, std::move(found));
}

ConnectionManager::Lease ConnectionManager::FindOrNote(const CodeLocation& qMethod,
                                                       const UUID& connectionId, uint32_t detail) {
  Lease connection = Find(connectionId);
  // detail is the spew level of the note.
  if (!connection) QLOG_SPEW(detail, "Connection not found");
  return connection;
}

// ---------------------------------------------------------------------------------------
// Internal operations, on the manager thread only.

Result ConnectionManager::_InternalAddConnection(Connection* connection) {
  QUORVEL_METHOD(QMANAGER("_InternalAddConnection"));
  const UUID connectionId = connection->ConnectionId();
  bool taken = false;
  {
    AnnotatedSharedMutex::Guard lock(tableLock_);
    // try_emplace adds a slot only for a new identifier, which gets a shared reference and is
    // listed; the same pointer added again is accepted without a second reference, and a different
    // connection under a known identifier is refused.
    const auto [entry, inserted] = connections_.try_emplace(connectionId);
    if (inserted) {
      entry->second = RefPtr<Connection>::Share(connection);
      connection->SetListed(true);
    } else {
      taken = entry->second.get() != connection;
    }
    if (!taken) {
      connectionCount_.store(static_cast<uint32_t>(connections_.size()));
      // Under the table lock, so that the entry follows the table's order of changes.
      CriticalSectionGuard guard(writeResultsLock_);
      // Added or re-added, the connection starts with a clean write result, which clears an
      // earlier poisoning.
      writeResults_[connectionId] = S_OK;
    }
  }
  if (taken) {
    // Another connection already answers to this identifier (a peer chose it); traffic for
    // it must not reach the newcomer, nor the newcomer pass for added.
    return QRESULT(E_FAILED, "Connection ID already in use: %s", connectionId.ToString().c_str());
  }
  return S_OK;
}

Result ConnectionManager::_InternalSetKeepAlive(const UUID& connectionId, uint32_t pingIntervalMs,
                                                uint32_t timeoutMs) {
  QUORVEL_METHOD(QMANAGER("_InternalSetKeepAlive"));
  Lease connection = FindOrNote(qMethod, connectionId, 1);
  // An unknown identifier is not an error here: the note is logged and S_OK answered.
  return connection ? connection->SetKeepAlive(pingIntervalMs, timeoutMs) : S_OK;
}

Result ConnectionManager::_InternalDeleteConnection(const UUID& connectionId) {
  bool retired = false;
  {
    AnnotatedSharedMutex::Guard lock(tableLock_);
    const auto found = connections_.find(connectionId);
    if (found != connections_.end()) {
      // Unlisted first, so DispatchingHere stops treating it as the connection at hand.
      found->second->SetListed(false);
      // Retired before the table lets go. A connection's own loop deletes it holding no
      // reference of its own; the destructor, which empties the table and then the retired
      // list, must find it in one of them, so that the connection's teardown waits for that
      // loop to leave this call. (The teardown waits for the loop, so it is not done here:
      // this may be that loop.)
      AnnotatedMutex::Guard retiring(retiredLock_);
      retired_.push_back(std::move(found->second));
      connections_.erase(found);
      retired = true;
    }
    // The count and the write result are updated even when the identifier was not found.
    connectionCount_.store(static_cast<uint32_t>(connections_.size()));
    CriticalSectionGuard guard(writeResultsLock_);
    writeResults_.erase(connectionId);
  }
  // Called after the table lock is released.
  if (deletedHookForTesting_) deletedHookForTesting_();
  // The manager thread is woken only when something was retired.
  if (retired) ThreadSignal();
  return S_OK;
}

bool ConnectionManager::_InternalConnectionReadyForWrite(const UUID& connectionId) {
  QUORVEL_METHOD(QMANAGER("_InternalConnectionReadyForWrite"));
  Lease connection = FindOrNote(qMethod, connectionId, 2);
  return connection && connection->ReadyForWrite();
}

Result ConnectionManager::_InternalWrite(const UUID& connectionId, const UUID& messageType,
                                         IDataStream* const* streams, uint32_t count,
                                         uint32_t option) {
  QUORVEL_METHOD(QMANAGER("_InternalWrite"));
  // A reply to the message being delivered: its connection is at hand, on its own loop.
  if (Connection* const replying = DispatchingHere(connectionId)) {
    // Writes from the dispatching loop itself through WriteInLoop; any other caller goes through
    // WriteAndWait.
    return replying->WriteInLoop(connectionId, messageType, streams, count, option);
  }
  Lease connection = Find(connectionId);
  if (!connection) return QRESULT(E_CONNECTIONNOTFOUND, "Connection not found");
  return connection->WriteAndWait(connectionId, messageType, streams, count, option);
}

Result ConnectionManager::_InternalDeleteAllConnections() {
  ConnectionTable removed;
  {
    AnnotatedSharedMutex::Guard lock(tableLock_);
    // The whole table is swapped out under the lock, so its entries are unlisted and the write
    // results cleared in one step; retiring follows outside it.
    removed.swap(connections_);
    for (auto& entry : removed) entry.second->SetListed(false);
    connectionCount_.store(0);
    CriticalSectionGuard guard(writeResultsLock_);
    writeResults_.clear();
  }
  // An empty table leaves nothing to retire and no reason to wake the thread.
  if (removed.empty()) return S_OK;
  std::vector<RefPtr<Connection>> retiring;
  retiring.reserve(removed.size());
  for (auto& entry : removed) retiring.push_back(std::move(entry.second));
  {
    AnnotatedMutex::Guard guard(retiredLock_);
    for (RefPtr<Connection>& connection : retiring) retired_.push_back(std::move(connection));
  }
  ThreadSignal();
  return S_OK;
}

Result ConnectionManager::_InternalWriteText(const UUID& connectionId, IDataStream* text,
                                             uint32_t option) {
  QUORVEL_METHOD(QMANAGER("_InternalWriteText"));
  Lease connection = FindOrNote(qMethod, connectionId, 1);
  if (!connection) return E_CONNECTIONNOTFOUND;
  // Poisoned while this call was queued.
  if (IsPoisoned(connectionId)) return E_WRITEFAILED;
  // The result is stored, so E_WRITEFAILED poisons later text writes and any other result clears
  // that state.
  const Result written = connection->WriteText(connectionId, text, option);
  CriticalSectionGuard guard(writeResultsLock_);
  writeResults_[connectionId] = written;
  return written;
}

uint32_t ConnectionManager::_InternalGetPeerIpv4(const UUID& connectionId) {
  QUORVEL_METHOD(QMANAGER("_InternalGetPeerIpv4"));
  Lease connection = Find(connectionId);
  if (!connection) {
    // The QRESULT value is not returned; the caller sees 0.
    QRESULT(E_FAILED, "Connection not found");
    return 0;
  }
  return connection->PeerIpv4();
}

Result ConnectionManager::_InternalSetConnectionSocketDscp(const UUID& connectionId, uint32_t dscp) {
  Lease connection = Find(connectionId);
  // An unknown identifier answers E_FAILED.
  return connection ? connection->SetConnectionSocketDscp(dscp) : E_FAILED;
}

}  // namespace quorvel
