#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "CompletionThread.h"
#include "DataStream.h"
#include "Event.h"
#include "IRpc.h"
#include "ITransport.h"
#include "RefCount.h"
#include "Result.h"
#include "Uuid.h"

namespace quorvel {

// The transport message type under which every remote-call message travels
// (7a49fb65-09ab-11de-8c30-0800200c9a66).
const UUID& RpcMessageType();

// Remote calls over one transport, in both directions: Execute turns a call into one
// request message and waits for its response; as the transport's notify sink it runs
// incoming requests on the registered stubs and matches incoming responses to their
// waiting calls by call identifier.
//
// ExecuteAsync sends a request and returns; its completion runs on the event loop that read
// the response, or on the process's CompletionThread when the call timed out or its
// connection closed. One timer on that thread, set for the earliest deadline of the
// asynchronous calls in flight, expires them: a call that is answered costs no timer work.
// ExecuteAwaitingHere is the same call for a caller that waits for it; that caller may read
// the response itself (see IRpc), and its completion then runs on the caller's thread.
//
// Thread-safety: every operation may be called from any thread. The pending-call table,
// the stub table and the transport holder each have their own lock, held only for a
// lookup, insertion or removal; no lock is held while a stub runs, while the transport
// writes or while a call waits for its response.
//
// Lifetime: Execute holds a reference to this object until it returns, so the last
// Release cannot run under a waiting call. The transport holds no reference to its sinks:
// whoever owns this object keeps it alive until it has been finalised (or destroyed) and
// the transport has stopped delivering to it.
class RpcImpl : public IRpc, public ITransport::ITransportNotify, public IRefCountImpl {
 public:
  // One outstanding call, from its entry in the pending-call table until Execute returns.
  // The response path fills it at most once; once the caller has given up waiting it is
  // abandoned and a late response no longer touches the caller's reply stream.
  class CallContext : public IRefCountImpl {
   public:
    // A synchronous call; takes a reference to reply. The call identifier is a new
    // sequential UUID.
    explicit CallContext(IDataStream* reply);
    // An asynchronous call on the connection, to be completed by whoever takes it out of the
    // pending-call table.
    CallContext(const UUID& connectionId, std::chrono::steady_clock::time_point deadline,
                Completion completion);

    bool IsAsync() const { return static_cast<bool>(completion_); }
    const UUID& ConnectionId() const { return connectionId_; }
    std::chrono::steady_clock::time_point Deadline() const { return deadline_; }
    // Runs the completion of an asynchronous call; once, by whoever took it out of the table.
    void Finish(CallEnd end, Result result, IDataStream* reply);
    // Whether Finish has run. Any thread.
    bool Finished() const { return finished_.load(std::memory_order_acquire); }

    const UUID& CallId() const { return callId_; }

    // Appends the reply bytes and stores the result, then wakes the caller. False (and
    // nothing touched) when the call already completed or was abandoned.
    bool Complete(Result result, const char* replyBytes, uint32_t replyLength);
    // Waits for Complete up to timeout. True when the call completed (also when the
    // response raced the time-out); false when it timed out, in which case the call is
    // abandoned and later responses are dropped.
    bool WaitForResponse(std::chrono::microseconds timeout);
    // The remote result once completed; 0 before.
    Result GetResult();

   private:
    enum class State { Waiting, Completed, Abandoned };

    ~CallContext() override = default;

    const UUID callId_;
    RefPtr<IDataStream> reply_;
    const UUID connectionId_;
    const std::chrono::steady_clock::time_point deadline_{};
    Completion completion_;
    std::atomic<bool> finished_{false};
    Event completed_;
    std::mutex stateLock_;
    State state_ = State::Waiting;
    Result result_ = S_OK;
  };

  // Marks, for its scope, the call whose response this thread reads for
  // (ExecuteAwaitingHere), so that responses to other calls read meanwhile complete on the
  // completion thread instead of on a caller's thread.
  class AwaitedHere {
   public:
    explicit AwaitedHere(const CallContext* call) : outer_(std::exchange(current_, call)) {}
    ~AwaitedHere() { current_ = outer_; }
    AwaitedHere(const AwaitedHere&) = delete;
    AwaitedHere& operator=(const AwaitedHere&) = delete;
    // Whether a response to the call read on this thread completes here: on a thread that
    // awaits nothing (a loop), or on the one that awaits this very call.
    static bool ReadsFor(const CallContext* call) {
      return current_ == nullptr || current_ == call;
    }

   private:
    static thread_local const CallContext* current_;
    const CallContext* const outer_;
  };

  RpcImpl() = default;

  // IRpc
  Result Initialize(ITransport* transport, uint32_t unused) override;
  Result Finalize() override;
  Result Execute(const UUID* connectionId, const ISerialize& objectId, uint16_t methodId,
                 IDataStream* arguments, IDataStream* reply, uint32_t timeoutMs) override;
  // Execute with a time-out finer than a millisecond (zero: one-way call), for callers
  // that abandon calls often and cannot afford a millisecond each time.
  Result ExecuteWithin(const UUID* connectionId, const ISerialize& objectId, uint16_t methodId,
                       IDataStream* arguments, IDataStream* reply, std::chrono::microseconds timeout);
  Result ExecuteAsync(const UUID& connectionId, const ISerialize& objectId, uint16_t methodId,
                      IDataStream* arguments, std::chrono::milliseconds timeout,
                      Completion completion) override;
  Result ExecuteAwaitingHere(const UUID& connectionId, const ISerialize& objectId,
                             uint16_t methodId, IDataStream* arguments,
                             std::chrono::milliseconds timeout, Completion completion) override;
  Result AddStub(const UUID* objectId, IStub* stub) override;
  Result RemoveStub(const UUID* objectId) override;
  Result SetWriteOption(uint32_t option) override;
  // E_NOTINITIALIZED (and a null out value) while no transport is bound.
  Result GetTransport(RefPtr<ITransport>& transport) override;
  uint64_t RequestsWithoutStub() const override {
    return requestsWithoutStub_.load(std::memory_order_relaxed);
  }

  // ITransport::ITransportNotify; runs on the transport's delivering thread.
  Result OnDataReady(UUID connectionId, UUID messageType, IDataStream* payload) override;
  Result OnEvent(const UUID& connectionId, uint32_t event) override;

 private:
  ~RpcImpl() override;

  RefPtr<ITransport> CurrentTransport();
  // Detaches this sink from the bound transport and drops it; null if none was bound.
  RefPtr<ITransport> UnbindTransport();

  RefPtr<CallContext> AddPendingCall(IDataStream* reply);
  // Enters an asynchronous call and makes sure a timer will expire it.
  void AddAsyncCall(const RefPtr<CallContext>& call, CompletionThread& completions);
  // Takes the call out of the table, handing it back to be let go outside the lock; null when
  // it is no longer there.
  RefPtr<CallContext> TakePendingCall(const UUID& callId);
  // The call a response is for: an asynchronous one is taken out of the table with it.
  RefPtr<CallContext> ClaimForResponse(const UUID& callId);
  // On the completion thread: completes the asynchronous calls past their deadline and sets
  // the timer for the next one.
  void ExpireCalls();
  // Under pendingLock_: sets the expiry timer for `deadline` unless one comes sooner. Hands
  // back the task of a timer it replaced, to be let go after the lock (it holds a reference
  // to this object).
  CompletionThread::Task ArmExpiryLocked(std::chrono::steady_clock::time_point deadline,
                                         CompletionThread& completions);
  // Under pendingLock_: removes the expiry timer once no asynchronous call is left; the same
  // for what it hands back.
  CompletionThread::Task DisarmExpiryLocked();
  // Completes the asynchronous calls on a connection that closed (null: on every
  // connection), on the completion thread.
  void EndCallsOn(const UUID* connectionId);
  // The process's completion thread, acquired with the first asynchronous call.
  std::shared_ptr<CompletionThread> Completions();
  RefPtr<IStub> FindStub(const UUID& objectId);

  Result WriteRequest(ITransport* transport, const UUID& connectionId, const ISerialize& objectId,
                      uint16_t methodId, const UUID& callId, bool oneWay,
                      IDataStream* arguments);
  void HandleRequest(const UUID& connectionId, uint8_t kind, IDataStream* payload);
  // Both asynchronous forms: readHere is ExecuteAwaitingHere's.
  Result StartAsync(const UUID& connectionId, const ISerialize& objectId, uint16_t methodId,
                    IDataStream* arguments, std::chrono::milliseconds timeout,
                    Completion completion, bool readHere);
  Result HandleResponse(IDataStream* payload);
  // Completes an answered asynchronous call on the completion thread, with a copy of its
  // reply (the payload lives only while it is delivered).
  void FinishOnCompletionThread(const RefPtr<CallContext>& call, Result result, IDataStream* reply);

  // Plain (not recursive) locks: none is taken again by its holder, and every request takes
  // two of them.
  std::mutex transportLock_;
  RefPtr<ITransport> transport_;
  std::atomic<uint32_t> writeOption_{0};
  std::atomic<uint64_t> requestsWithoutStub_{0};

  std::mutex pendingLock_;
  std::map<UUID, RefPtr<CallContext>> pendingCalls_;
  // The expiry timer of the asynchronous calls, while one is set (under pendingLock_).
  bool expiryArmed_ = false;
  CompletionThread::Timer expiryTimer_;
  size_t asyncCalls_ = 0;

  std::mutex completionsLock_;
  std::shared_ptr<CompletionThread> completions_;

  std::mutex stubLock_;
  std::map<UUID, RefPtr<IStub>> stubs_;
};

}  // namespace quorvel
