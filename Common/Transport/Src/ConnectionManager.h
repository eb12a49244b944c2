#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "AnnotatedMutex.h"
#include "Connection.h"
#include "CriticalSection.h"
#include "DataStream.h"
#include "EventLoopPool.h"
#include "ExecutionQueue.h"
#include "LogSite.h"
#include "RefCount.h"
#include "Result.h"
#include "ThreadImpl.h"
#include "Uuid.h"

namespace quorvel {

// Owns every open Connection of one transport and is the only place where a connection
// identifier is turned into a connection.
//
// The table is read by any thread under a shared lock held only for the lookup, so that a
// write to a known connection never waits for another thread; additions and removals take
// the lock exclusively, in the order in which they are called. The manager's own thread
// runs what must not run on a caller's thread:
// - the teardown of every connection that leaves the table (it waits for the connection's
//   loop, which may be the very thread that asked for the removal), and of any lookup
//   reference that outlived the table's own;
// - the queued operations: text writes (the caller never waits for a socket), DSCP marking;
// - the idle purge, when enabled, at most once per purge interval.
//
// Threading contract:
// - Every public operation may be called from any thread. A waiting operation
//   (WriteTextSynchronous, SetConnectionSocketDscp) must never be called on the manager
//   thread: it would wait for a call queued behind the one being executed.
// - No lock of the manager is held while a connection is called or released.
// - connectionCount and the purge flag may be read and set from any thread.
//
// The manager holds the process's event loops (EventLoopPool::Acquire) while it runs, so
// that they outlive every connection of its table, however long a caller keeps one; every
// transport of the process shares them.
//
// Lifetime: created with count 1 and owned by its transport; Initialize starts the loops
// and the thread. Destruction stops the thread, drops the calls still queued, tears down
// every connection still in the table and every retired one, then stops the loops.
class ConnectionManager : public IRefCountImpl,
                          public Thread,
                          public ExecutionQueue,
                          public ExecutionQueue::IStub,
                          public IConnectionOwner {
 public:
  // The method identifiers of the manager's queue.
  enum MethodId : uint16_t {
    kAddConnection = 1,
    kSetKeepAlive = 2,
    kDeleteConnection = 3,
    kConnectionReadyForWrite = 4,
    kWrite = 5,
    kDeleteAllConnections = 6,
    kWriteText = 7,
    kGetPeerIpv4 = 8,
    kSetConnectionSocketDscp = 9,
  };

  static constexpr uint64_t kDefaultPurgeIntervalMs = 30000;

  // purgeIntervalMs: the least time between two idle-purge passes (tests shorten it).
  explicit ConnectionManager(uint64_t purgeIntervalMs = kDefaultPurgeIntervalMs);

  // Registers the manager as the stub of its own queue, starts its event loops and its
  // thread. S_OK, or E_FAILED when the loops could not start.
  Result Initialize();

  // The loop for a new connection of this manager, round-robin; null before Initialize.
  // Any thread.
  EventLoop* NextLoop() { return loops_ ? loops_->Next() : nullptr; }

  // Stores the connection in the table under its identifier; the table takes its own
  // reference. E_INVALIDPOINTER for null; E_FAILED when the identifier is already taken by
  // another connection (the table keeps the first).
  Result AddConnection(Connection* connection) override;
  // Takes the connection out of the table at once and hands its teardown to the manager
  // thread; S_OK. An unknown identifier is not an error.
  Result DeleteConnection(const UUID& connectionId) override;

  // Each of these calls the connection on the calling thread. E_NOTINITIALIZED while the
  // manager thread is not running.
  // The connection's SetKeepAlive result; S_OK for an unknown connection.
  Result SetKeepAlive(const UUID& connectionId, uint32_t pingIntervalMs, uint32_t timeoutMs);
  // Whether the connection's socket can take data now; false for an unknown connection.
  bool ConnectionReadyForWrite(const UUID& connectionId);
  // Sends the streams as one binary frame (each from its read position, not consumed);
  // option is the writability wait in ms. E_CONNECTIONNOTFOUND for an unknown connection;
  // E_INVALIDPOINTER when a stream is missing.
  Result Write(const UUID& connectionId, const UUID& messageType, IDataStream* const* streams,
               uint32_t count, uint32_t option);
  // The connection's NotifyWhenWritable; E_CONNECTIONNOTFOUND (wake dropped) for an unknown
  // connection.
  Result NotifyWhenWritable(const UUID& connectionId, std::function<void()> wake);
  // The peer's IPv4 address in host byte order, 0 for an unknown connection. S_OK.
  Result GetPeerIpv4(const UUID& connectionId, uint32_t& peerIpv4);
  // Waits for its queued call: the connection's DSCP marking result; E_FAILED for an
  // unknown connection.
  Result SetConnectionSocketDscp(const UUID& connectionId, uint32_t dscp);

  // The connection's ReadOnThisThread; false for an unknown connection and on an event loop.
  bool ReadOnThisThread(const UUID& connectionId, const Connection::Send& send,
                        const std::function<bool()>& done,
                        std::chrono::steady_clock::time_point deadline);

  // Takes every connection out of the table at once (teardown on the manager thread); S_OK.
  Result DeleteAllConnections();

  // Text writes. A connection whose last text write failed with E_WRITEFAILED is poisoned:
  // both return E_WRITEFAILED at once, queuing nothing, until it is removed and added again.
  // WriteText returns S_OK once queued and never waits for the socket.
  Result WriteText(const UUID& connectionId, IDataStream* text, uint32_t option);
  // Waits for the write: S_OK when the text was sent, else the failure (the write's own
  // result, E_CONNECTIONNOTFOUND for an unknown connection).
  Result WriteTextSynchronous(const UUID& connectionId, IDataStream* text, uint32_t option);

  // The number of connections in the table. Any thread.
  uint32_t GetConnectionCount() const { return connectionCount_.load(); }
  // Enables or disables the idle purge. Any thread.
  void SetIdleConnectionPurgeEnabled(bool enabled) { purgeIdleConnections_.store(enabled); }
  // Runs on the deleting thread once DeleteConnection took a connection out of the table,
  // before the deletion returns. Set before any connection is added.
  void SetDeletedHookForTesting(std::function<void()> hook) {
    deletedHookForTesting_ = std::move(hook);
  }

  // Runs one queued call on the manager thread: reads the request, calls the internal
  // operation and writes its answer to the reply. E_FAILED for an unknown method id or a
  // request that cannot be read, E_INVALIDPOINTER for a missing stream, else S_OK (the
  // operation's own result travels in the reply).
  Result ExecuteStub(const UUID& objectId, uint32_t methodId, IRefCount* first,
                     IRefCount* second) override;

 protected:
  ~ConnectionManager() override;

  bool ThreadInit() override;
  // Runs the queued calls, tears down the retired connections, then runs the idle purge
  // when it is due; sleeps until woken.
  bool ThreadFunc() override;

 private:
  using ConnectionTable = std::map<UUID, RefPtr<Connection>>;

  // One queued call's two streams.
  struct Call {
    RefPtr<IDataStream> request;
    RefPtr<IDataStream> reply;
  };

  // Makes the two streams of a call; the second form starts the request with the identifier.
  static Result NewCall(Call& call);
  static Result NewCall(Call& call, const UUID& connectionId);
  // Queues the call and wakes the thread; with wait, returns once the call has run or was
  // dropped. Refuses to wait on the manager thread, or while the thread is not running.
  // Failures are logged under the caller's name (qMethod).
  Result Submit(const CodeLocation& qMethod, uint16_t methodId, const Call& call, bool wait);
  // The 32-bit result in a reply; E_FAILED when there is none.
  static Result ReadResult(IDataStream& reply);
  // Submits the call, waits, and answers the result in its reply.
  Result SubmitForResult(const CodeLocation& qMethod, uint16_t methodId, const Call& call);
  // WriteText and WriteTextSynchronous.
  Result QueueText(const CodeLocation& qMethod, const UUID& connectionId, IDataStream* text,
                   uint32_t option, bool wait);
  // A reference to a connection found in the table, for one call on the caller's thread.
  // When it outlives the table's reference, the teardown still runs on the manager thread.
  class Lease {
   public:
    Lease(ConnectionManager& manager, RefPtr<Connection> connection)
        : manager_(manager), connection_(std::move(connection)) {}
    Lease(Lease&& other) noexcept
        : manager_(other.manager_), connection_(std::move(other.connection_)) {}
    ~Lease() { manager_.LetGo(connection_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    Connection* operator->() const { return connection_.get(); }
    explicit operator bool() const { return static_cast<bool>(connection_); }

   private:
    ConnectionManager& manager_;
    RefPtr<Connection> connection_;
  };

  // The connection this thread is delivering a message of, when it is this manager's, still
  // in the table and named connectionId; else null. Alive for as long as the delivery runs.
  Connection* DispatchingHere(const UUID& connectionId) const;
  // Looks the connection up under the shared lock; empty when unknown.
  Lease Find(const UUID& connectionId);
  // The same, noting an unknown identifier at the Spew level with that detail.
  Lease FindOrNote(const CodeLocation& qMethod, const UUID& connectionId, uint32_t detail);
  // Drops a lookup reference: at once while the table still holds the connection, else on
  // the manager thread.
  void LetGo(RefPtr<Connection>& connection);
  // Hands connections that left the table to the manager thread for their teardown.
  void Retire(RefPtr<Connection> connection);
  // Manager thread (or the destructor): tears the retired connections down, outside every
  // lock.
  void ReleaseRetired();
  // E_NOTINITIALIZED, logged under the caller's name, while the thread is not running.
  Result CheckRunning(const CodeLocation& qMethod) const;
  // Whether text writes to the connection are blocked, under the write-results lock.
  bool IsPoisoned(const UUID& connectionId);
  bool OnManagerThread() const;
  // Calls PurgeIfIdle on every connection when purging is enabled and the interval passed.
  void PurgeIdleConnectionsIfDue();

  // Unmarshalling of the requests that carry pointers; failures are logged as ExecuteStub's.
  Result ExecuteAddConnection(const CodeLocation& qMethod, IDataStream& request,
                              IDataStream& reply);
  Result ExecuteWrite(const CodeLocation& qMethod, IDataStream& request, IDataStream& reply);
  Result ExecuteWriteText(const CodeLocation& qMethod, IDataStream& request, IDataStream& reply);
  // After the thread has stopped: gives back the stream references a queued call carries
  // without running it.
  static Result DropCall(uint16_t methodId, IDataStream& request);

  // The operations behind the public ones and the queue, on any thread.
  Result _InternalAddConnection(Connection* connection);
  Result _InternalSetKeepAlive(const UUID& connectionId, uint32_t pingIntervalMs,
                               uint32_t timeoutMs);
  Result _InternalDeleteConnection(const UUID& connectionId);
  bool _InternalConnectionReadyForWrite(const UUID& connectionId);
  Result _InternalWrite(const UUID& connectionId, const UUID& messageType,
                        IDataStream* const* streams, uint32_t count, uint32_t option);
  Result _InternalDeleteAllConnections();
  Result _InternalWriteText(const UUID& connectionId, IDataStream* text, uint32_t option);
  uint32_t _InternalGetPeerIpv4(const UUID& connectionId);
  Result _InternalSetConnectionSocketDscp(const UUID& connectionId, uint32_t dscp);

  // Declared first: destroyed last.
  // The process's loops, held while the manager has connections on them; set by Initialize.
  std::shared_ptr<EventLoopPool> loops_;
  const uint64_t purgeIntervalMs_;
  std::atomic<std::thread::id> managerThread_{};
  // Set by the destructor once the thread has stopped.
  bool stopped_ = false;

  mutable AnnotatedSharedMutex tableLock_;
  ConnectionTable connections_ GUARDED_BY(tableLock_);
  std::atomic<uint32_t> connectionCount_{0};
  AnnotatedMutex retiredLock_;
  std::vector<RefPtr<Connection>> retired_ GUARDED_BY(retiredLock_);
  std::atomic<bool> purgeIdleConnections_{false};
  uint64_t lastPurgeTime_;  // manager thread only (set before the thread starts)

  CriticalSection writeResultsLock_;
  std::map<UUID, Result> writeResults_ GUARDED_BY(writeResultsLock_);
  std::function<void()> deletedHookForTesting_;
};

}  // namespace quorvel
