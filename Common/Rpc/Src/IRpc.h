#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "DataStream.h"
#include "ITransport.h"
#include "RefCount.h"
#include "Result.h"
#include "Uuid.h"

namespace quorvel {

// Remote calls over one transport: requests to stubs registered under object identifiers,
// with responses, one-way calls and time-outs.
class IRpc : public virtual IRefCount {
 public:
  // The server side of an object reachable through remote calls.
  class IStub : public virtual IRefCount {
   public:
    // connectionId: the connection the call arrived on. The stub reads its arguments from
    // request and writes its reply to reply.
    virtual Result ExecuteStub(IRpc* rpc, UUID connectionId, const UUID* objectId,
                               uint16_t methodId, IDataStream* request, IDataStream* reply) {
      (void)rpc, (void)connectionId, (void)objectId, (void)methodId, (void)request, (void)reply;
      return E_NOTIMPLEMENTED;
    }
    virtual Result GetObjectId(UUID& objectId) = 0;
  };

  // How an asynchronous call ended.
  enum class CallEnd {
    Answered,          // the response arrived; result is the remote result
    TimedOut,          // no response within the time-out; result E_TIMEOUT
    ConnectionClosed,  // the connection closed first; result E_CONNECTIONNOTFOUND
  };
  // Runs once per asynchronous call. reply: the response's reply bytes from its read
  // position (Answered only, else null), valid only while the completion runs.
  using Completion = std::function<void(CallEnd end, Result result, IDataStream* reply)>;

  virtual Result Initialize(ITransport* transport, uint32_t unused) = 0;
  virtual Result Finalize() = 0;
  // timeoutMs 0: one-way call, no response awaited.
  virtual Result Execute(const UUID* connectionId, const ISerialize& objectId, uint16_t methodId,
                         IDataStream* arguments, IDataStream* reply, uint32_t timeoutMs) = 0;
  // Sends a request and returns at once. S_OK: the completion will run exactly once, later
  // and never on the calling thread's stack. A failure: the request was not sent and the
  // completion will not run. Implementations without it answer E_NOTIMPLEMENTED.
  virtual Result ExecuteAsync(const UUID& connectionId, const ISerialize& objectId,
                              uint16_t methodId, IDataStream* arguments,
                              std::chrono::milliseconds timeout, Completion completion) {
    (void)connectionId, (void)objectId, (void)methodId, (void)arguments, (void)timeout,
        (void)completion;
    return E_NOTIMPLEMENTED;
  }
  // ExecuteAsync for a caller that will wait for the completion anyway. Where the transport
  // lets it, this thread reads the connection itself until the answer comes, the time-out
  // passes or the connection's input ends, so the answer wakes no other thread: an answered
  // call then completes on this thread before this returns. Answers to other asynchronous
  // calls that this thread reads meanwhile complete on the completion thread. Elsewhere it
  // is ExecuteAsync. Not from an event loop.
  virtual Result ExecuteAwaitingHere(const UUID& connectionId, const ISerialize& objectId,
                                     uint16_t methodId, IDataStream* arguments,
                                     std::chrono::milliseconds timeout, Completion completion) {
    return ExecuteAsync(connectionId, objectId, methodId, arguments, timeout,
                        std::move(completion));
  }
  virtual Result AddStub(const UUID* objectId, IStub* stub) = 0;
  virtual Result RemoveStub(const UUID* objectId) = 0;
  virtual Result SetWriteOption(uint32_t option) = 0;
  virtual Result GetTransport(RefPtr<ITransport>& transport) = 0;
  // Requests answered E_NOSTUB so far: they named an object that no stub serves. Any thread.
  virtual uint64_t RequestsWithoutStub() const { return 0; }
};

// A new, unbound remote-call object.
Result CreateRpc(RefPtr<IRpc>& rpc);

}  // namespace quorvel
