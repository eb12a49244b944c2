#pragma once

#include <cstdint>
#include <deque>
#include <map>

#include "CriticalSection.h"
#include "Event.h"
#include "RefCount.h"
#include "Result.h"
#include "Uuid.h"

namespace quorvel {

// Serialises method calls onto one thread. Any thread queues a call (object identifier,
// method identifier, up to two counted arguments); the owning thread later drains the queue
// with ProcessQueue, which runs each call on the stub registered for its object identifier,
// one call at a time, in the order queued.
//
// A base class: the derived actor registers itself as a stub, queues its own operations and
// drains them on its own thread. The queue starts no thread and wakes nobody when a call is
// added; waking the draining thread is the derived class's business.
//
// Thread-safety: Execute may be called from any thread (also from inside a stub) and holds
// only the queue lock. AddStub and RemoveStub hold only the stub lock. ProcessQueue is for
// the one owning thread; it never holds the queue lock while a stub runs, but it does hold
// the stub lock across each stub call, so once RemoveStub has returned the removed stub is
// never called again. A stub must therefore not wait for another thread that is adding or
// removing stubs on the same queue.
class ExecutionQueue {
 public:
  // The receiver of queued calls. Not counted: the queue neither owns nor references it.
  class IStub {
   public:
    // Runs one queued call on the draining thread. The arguments are those given to
    // Execute (either may be null); the queue keeps them alive for the whole call.
    virtual Result ExecuteStub(const UUID& objectId, uint32_t methodId, IRefCount* first,
                               IRefCount* second) = 0;
    virtual ~IStub() = default;
  };

  ExecutionQueue() = default;
  // Drops the calls still queued without executing them; their completion events are
  // signalled so that no waiter is left waiting for a call that will never run.
  virtual ~ExecutionQueue();
  ExecutionQueue(const ExecutionQueue&) = delete;
  ExecutionQueue& operator=(const ExecutionQueue&) = delete;

  // E_INVALIDPOINTER for a null stub; E_FAILED when the identifier is already registered
  // (the first stub stays). The stub must stay valid until it is removed or the queue dies.
  virtual Result AddStub(const UUID& objectId, IStub* stub);
  // S_OK when the identifier was registered and is now removed; E_FAILED otherwise. Waits
  // for a stub call in progress to end.
  virtual Result RemoveStub(const UUID& objectId);
  // Queues a call, holding a reference to each non-null argument until the call is done.
  // queueLimit 0 means no limit; otherwise E_FAILED, and nothing queued, when the queue
  // already holds queueLimit calls. The completion event, when given, is signalled once the
  // call has run (whatever its result) or has been dropped; it must outlive that moment.
  virtual Result Execute(const UUID& objectId, uint16_t methodId, IRefCount* first,
                         IRefCount* second, uint32_t queueLimit, Event* completion);
  // Runs the queued calls in order, including calls queued while it runs. A call whose
  // object identifier has no stub is dropped and ends the pass: the calls behind it stay
  // queued for the next pass. Always S_OK.
  virtual Result ProcessQueue();

 private:
  struct QueuedCall {
    UUID objectId;
    uint16_t methodId = 0;
    RefPtr<IRefCount> first;
    RefPtr<IRefCount> second;
    Event* completion = nullptr;
  };

  // Takes the oldest call off the queue; false when the queue is empty.
  bool TakeFront(QueuedCall& call);
  // Runs the call on its stub under the stub lock; false when no stub is registered.
  bool Dispatch(const QueuedCall& call);

  CriticalSection queueLock_;
  std::deque<QueuedCall> queue_;  // guarded by queueLock_
  CriticalSection stubLock_;
  std::map<UUID, IStub*> stubs_;  // guarded by stubLock_
};

}  // namespace quorvel
