#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "CriticalSection.h"
#include "DataStream.h"
#include "ExecutionQueue.h"
#include "INotificationSink.h"
#include "ITransport.h"
#include "RefCount.h"
#include "Result.h"
#include "ThreadAnnotations.h"
#include "ThreadImpl.h"
#include "Uuid.h"

namespace quorvel {

// Delivers what a transport has to tell its users (incoming messages and connection events,
// raised by its connections and its listener) to the registered ITransportNotify sinks.
// NetworkTransportImpl names this class as its nested NotificationThread; it is declared
// here so that it builds and tests on its own.
//
// Connection events are queued and delivered on this object's thread, one at a time in the
// order raised, so each sink sees them in that order. Incoming messages are not queued: every
// sink is called directly on the raising thread (the loop of the connection that received
// the message), each with the same payload object, which each reads from the position it
// finds it at.
//
// Thread-safety: AddNotify, RemoveNotify, OnEvent and OnDataReady may be called from any
// thread. The sink lock is held while deliveries are queued, never while a sink runs.
// Initialize and destruction belong to the owning transport.
//
// Sinks: the set holds no reference. A sink removed with RemoveNotify may still receive the
// events queued before its removal (and a message in progress on another thread), so it
// must stay valid until this thread has run its queue empty or this object has been
// destroyed.
class NotificationThread : public INotificationSink,
                           public IRefCountImpl,
                           public Thread,
                           public ExecutionQueue,
                           public ExecutionQueue::IStub {
 public:
  // Method identifier of the deliveries on this object's queue.
  enum Method : uint16_t {
    DeliverEvent = 1,
  };

  NotificationThread() = default;

  // Registers this object as the stub of its own queue and starts the thread.
  // E_ALREADYINITIALIZED when called a second time.
  Result Initialize();

  // A sink already registered stays registered once. Null: E_INVALIDPOINTER.
  Result AddNotify(ITransport::ITransportNotify* sink);
  // An unknown sink is not an error.
  Result RemoveNotify(ITransport::ITransportNotify* sink);

  // Queues one delivery of the event per registered sink.
  Result OnEvent(const UUID& connectionId, uint32_t event) override;
  // Calls every sink at once, on the calling thread. Null payload: E_INVALIDPOINTER.
  Result OnDataReady(const UUID& connectionId, const UUID& messageType,
                     IDataStream* payload) override;
  // Calls every sink's OnEvent with the opened event at once, on the calling thread: the
  // connection's messages only start after it, so they can never overtake it.
  Result OnAccepted(const UUID& connectionId) override;

  // Makes one queued delivery; runs on this object's thread only.
  Result ExecuteStub(const UUID& objectId, uint32_t methodId, IRefCount* request,
                     IRefCount* reply) override;

 protected:
  // Stops the thread, then drops the deliveries it never made.
  ~NotificationThread() override;

  bool ThreadInit() override;
  bool ThreadFunc() override;

 private:
  // Queues one delivery whose request has been written by `write`.
  template <class WriteRequest>
  Result QueueDelivery(Method method, WriteRequest&& write);
  Result DeliverEventFrom(IDataStream& request);
  bool OnOwnThread() const;

  CriticalSection sinkLock_;
  std::set<ITransport::ITransportNotify*> sinks_ GUARDED_BY(sinkLock_);
  // The set as a list, made again on every change, so that a message's delivery reads it
  // without copying it or taking the lock.
  using SinkList = std::vector<ITransport::ITransportNotify*>;
  // Replaces the list that message deliveries read.
  void PublishSinksLocked() REQUIRES(sinkLock_);
  // Every list ever published, kept until destruction: a delivery reads the current one
  // without a lock or a count, so no list may go while one might still read it. A new list
  // comes only with AddNotify or RemoveNotify, so they stay few.
  std::vector<std::unique_ptr<const SinkList>> sinkLists_ GUARDED_BY(sinkLock_);
  std::atomic<const SinkList*> currentSinks_{nullptr};
  // Set once the thread has stopped for good: deliveries left are dropped, not made.
  std::atomic<bool> discarding_{false};
  std::atomic<uint32_t> ownThreadId_{0};
};

}  // namespace quorvel
