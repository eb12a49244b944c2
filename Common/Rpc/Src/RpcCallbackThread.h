#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>

#include "CriticalSection.h"
#include "DataStream.h"
#include "IRpc.h"
#include "RefCount.h"
#include "Result.h"
#include "ThreadAnnotations.h"
#include "ThreadImpl.h"
#include "Uuid.h"

namespace quorvel {

// Delivers server-to-client callbacks without ever blocking their caller. Callbacks are
// queued per connection and sent as one-way calls on the callback IRpc, one per pass of the
// thread, in rotation across connections, and only to a connection whose transport reports
// it ready for writing. A stalled client thus delays only its own callbacks, and at most
// MaxQueuedCallbacks + 1 of them are kept for it; later ones are dropped.
//
// A series of callbacks (an enumeration's chunks) is queued as one: it is asked for its next
// callback only when that can be sent at once, so however long the series and however slowly
// its client reads, it holds no more than the callback being sent.
//
// When a whole rotation finds no connection ready, the thread waits a moment for the
// connections to drain, longer after each such rotation in a row (FirstBackOff doubled up to
// LongestBackOff); a new callback ends the wait at once. A transport that can say when a
// connection takes data again (IWritableNotice) is asked to, for every connection found
// full; once it was asked for all of them, the thread sleeps until one wakes it (at most
// WatchedBackOff, in case a wake is lost). Such a wake is also kept by the thread itself until
// its next back-off, which it ends at once: the thread's own wake event is cleared after every
// pass that asks to run again, so a wake arriving during such a pass would otherwise be lost,
// and a connection already visited in that rotation would wait out the whole back-off.
//
// Thread-safety: CallBack, AddConnection, RemoveConnection and GetCallbackStatistics may be
// called from any thread. One lock guards the connection table, the cursor and the pending
// count; it is held only for table work, never while the transport is asked or a callback
// is sent, so a connection may be removed while its callback is on its way.
class RpcCallbackThread : public Thread, public IRefCountImpl {
 public:
  // One queued callback; immutable once built.
  class CallbackInfo : public IRefCountImpl {
   public:
    // Takes references to both streams.
    CallbackInfo(const UUID& connectionId, const UUID& objectId, uint32_t methodId,
                 IDataStream* arguments, IDataStream* reply);

    const UUID& ConnectionId() const { return connectionId_; }
    const UUID& ObjectId() const { return objectId_; }
    uint32_t MethodId() const { return methodId_; }
    IDataStream* Arguments() const { return arguments_.get(); }
    IDataStream* Reply() const { return reply_.get(); }

   private:
    ~CallbackInfo() override = default;

    const UUID connectionId_;
    const UUID objectId_;
    const uint32_t methodId_;
    const RefPtr<IDataStream> arguments_;
    const RefPtr<IDataStream> reply_;
  };

  // Makes the callbacks of one series, one at a time, on the callback thread and without
  // its lock held.
  class ICallbackSeries : public virtual IRefCount {
   public:
    // The next callback; last is set on the final one. Null ends the series (nothing more
    // is sent).
    virtual RefPtr<CallbackInfo> NextCallback(bool& last) = 0;
  };

  // A connection's queue takes a new callback (or series) only while it holds at most this
  // many.
  static constexpr size_t MaxQueuedCallbacks = 100;
  // The waits after rotations in which no connection could take data.
  static constexpr std::chrono::microseconds FirstBackOff{50};
  static constexpr std::chrono::microseconds LongestBackOff{2000};
  static constexpr std::chrono::microseconds WatchedBackOff{200000};

  // Holds a reference to rpc, the remote-call object the callbacks are sent with. The
  // thread is not started until Initialize. watchedBackOff: the longest sleep once every
  // connection of a rotation will wake the thread.
  explicit RpcCallbackThread(IRpc* rpc, std::chrono::microseconds watchedBackOff = WatchedBackOff);

  // Starts the thread, once. E_ALREADYINITIALIZED on a second call; E_INVALIDPOINTER when
  // built without a remote-call object.
  virtual Result Initialize();
  // Queues a one-way call of methodId on objectId for the connection. The streams are
  // held until the call is sent or dropped; the caller must not touch them afterwards.
  // S_OK also when the callback is dropped (connection unknown or its queue full).
  virtual Result CallBack(const UUID* connectionId, const UUID* objectId, uint32_t methodId,
                          IDataStream* arguments, IDataStream* reply);
  // Queues a series for the connection; it takes one place in the queue, and counts as one
  // pending callback, until its last callback has been sent. S_OK also when dropped.
  virtual Result CallBackSeries(const UUID* connectionId, ICallbackSeries* series);
  // Lets callbacks be queued for the connection (nothing changes if it is already known).
  virtual Result AddConnection(UUID connectionId);
  // Forgets the connection and drops its queued callbacks.
  virtual Result RemoveConnection(UUID connectionId);

  // The number of known connections and of callbacks (and series) queued over all of them.
  void GetCallbackStatistics(uint32_t& connectionCount, uint32_t& pendingCount);

 protected:
  // Stops the thread, then releases the queued callbacks and the remote-call object.
  ~RpcCallbackThread() override;

  // One pass: sends at most one callback, to the connection at the cursor, and moves the
  // cursor on. Asks to run again at once while any callback is pending.
  bool ThreadFunc() override;

 private:
  // One place in a connection's queue: a callback or a series.
  struct Queued {
    RefPtr<CallbackInfo> callback;
    RefPtr<ICallbackSeries> series;
    bool Same(const Queued& other) const {
      return callback.get() == other.callback.get() && series.get() == other.series.get();
    }
  };
  using Queue = std::deque<Queued>;

  void PostCallBackInternal(const UUID& connectionId, Queued queued) EXCLUDES(lock_);
  bool IsInitialized() EXCLUDES(lock_);

  // Passes, in three steps that hold the lock only in the first and last.
  bool ChooseConnection(UUID& connectionId, Queued& front) EXCLUDES(lock_);
  // Sends the front's next callback if the connection can take it. progressed: something was
  // sent or the series ended; done: the front has nothing more to send; watched: the
  // connection was full and its transport will wake the thread when it is not.
  void SendFront(const UUID& connectionId, const Queued& front, bool& progressed, bool& done,
                 bool& watched) EXCLUDES(lock_);
  // backOff: how long to wait before the next pass (0: none).
  bool FinishPass(const Queued& front, bool progressed, bool done, bool watched,
                  std::chrono::microseconds& backOff) EXCLUDES(lock_);
  // Whether the connection can take data now; when it cannot, asks the transport to wake the
  // thread once it can, where the transport offers that (watched).
  bool ConnectionCanTakeData(const UUID& connectionId, bool& watched);
  // Called by the transport, on any thread, when a watched connection takes data again.
  void WakeWritable();
  // Waits, unless a connection woke the thread since the last back-off.
  void BackOff(std::chrono::microseconds wait);
  void Send(const CallbackInfo& callback);

  RefPtr<IRpc> rpc_;
  CriticalSection lock_;
  bool initialized_ GUARDED_BY(lock_) = false;
  std::map<UUID, Queue> connections_ GUARDED_BY(lock_);
  // Where the next pass starts; nil: at the first connection.
  UUID cursor_ GUARDED_BY(lock_);
  uint32_t pendingCount_ GUARDED_BY(lock_) = 0;
  // Passes in a row that sent nothing, and the wait after the next idle rotation.
  size_t idlePasses_ GUARDED_BY(lock_) = 0;
  // Of those, the passes whose connection will wake the thread.
  size_t watchedPasses_ GUARDED_BY(lock_) = 0;
  std::chrono::microseconds nextBackOff_ GUARDED_BY(lock_) = FirstBackOff;
  const std::chrono::microseconds watchedBackOff_;
  // Set by a watched connection's wake, cleared by the back-off that it ends.
  std::atomic<bool> writableWake_{false};
};

}  // namespace quorvel
