#pragma once

#include <cstdint>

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

  virtual Result Initialize(ITransport* transport, uint32_t unused) = 0;
  virtual Result Finalize() = 0;
  // timeoutMs 0: one-way call, no response awaited.
  virtual Result Execute(const UUID* connectionId, const ISerialize& objectId, uint16_t methodId,
                         IDataStream* arguments, IDataStream* reply, uint32_t timeoutMs) = 0;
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
