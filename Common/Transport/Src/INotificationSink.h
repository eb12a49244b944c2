#pragma once

#include <cstdint>

#include "DataStream.h"
#include "RefCount.h"
#include "Result.h"
#include "Uuid.h"

namespace quorvel {

// Where a Connection hands what it has to tell the layer above: each complete incoming
// message, its opened event when it was accepted, and its closed event. The transport's
// notification thread implements it. Implementations are counted (a connection holds one reference) and may be called from
// any thread.
class INotificationSink : public virtual IRefCount {
 public:
  // One complete incoming message. The payload is shared: keep a reference to keep it.
  virtual Result OnDataReady(const UUID& connectionId, const UUID& messageType,
                             IDataStream* payload) = 0;
  // A connection event (ConnectionEvent of ITransport.h).
  virtual Result OnEvent(const UUID& connectionId, uint32_t event) = 0;
  // An accepted connection is about to read its first bytes. Called before any of its
  // messages can be delivered, so that the opened event it stands for reaches the users
  // first. Nothing by default.
  virtual Result OnAccepted(const UUID& /*connectionId*/) { return S_OK; }

 protected:
  ~INotificationSink() override = default;
};

}  // namespace quorvel
