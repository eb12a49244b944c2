#pragma once

#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "CompletionThread.h"
#include "EnumerationReceiver.h"
#include "IRpc.h"
#include "ITransport.h"
#include "RefCount.h"
#include "Uuid.h"

namespace quorvel::halvoren::client {

// What every DirectoryClient in a process shares, so that a client costs its two
// connections and no thread: one client-only transport, whose connections run on the
// process's event loops and whose connection events come on its one notification thread;
// one remote-call object on it; and the process's CompletionThread for completions that do
// not come from an answer. Enumeration chunks and closed connections reach the client they
// belong to through this object's routes, keyed by connection.
//
// Thread-safety: every method may be called from any thread.
// Lifetime: the first Acquire makes it, the last holder's release ends it. That release may
// happen on an event loop or on the completion thread (a completion's captures going last);
// neither can stop from its own thread, so the end then runs on a thread of its own, which
// the process's exit waits for (OrphanThreads).
class ClientRuntime {
 public:
  // Null when the transport or the remote calls could not start.
  static std::shared_ptr<ClientRuntime> Acquire();

  ITransport& Transport() { return *transport_; }
  IRpc& Rpc() { return *rpc_; }
  CompletionThread& Completions() { return *completions_; }
  const std::shared_ptr<CompletionThread>& SharedCompletions() const { return completions_; }

  // Chunks on the callback connection and the closing of either connection go to receiver
  // until Unroute.
  void Route(const UUID& request, const UUID& callback, EnumerationReceiver* receiver);
  void Unroute(const UUID& request, const UUID& callback);

  ClientRuntime(const ClientRuntime&) = delete;
  ClientRuntime& operator=(const ClientRuntime&) = delete;
  ~ClientRuntime();

 private:
  // The directory object's stub on the client side and the transport's sink: hands what
  // arrives to the receiver routed for its connection.
  class Router : public IRpc::IStub, public ITransport::ITransportNotify, public IRefCountImpl {
   public:
    void Add(const UUID& connection, EnumerationReceiver* receiver);
    void Remove(const UUID& connection);

    Result ExecuteStub(IRpc* rpc, UUID connectionId, const UUID* objectId, uint16_t methodId,
                       IDataStream* request, IDataStream* reply) override;
    Result GetObjectId(UUID& objectId) override;
    Result OnDataReady(UUID connectionId, UUID messageType, IDataStream* payload) override;
    Result OnEvent(const UUID& connectionId, uint32_t event) override;

   private:
    ~Router() override = default;
    RefPtr<EnumerationReceiver> Find(const UUID& connection);

    std::shared_mutex lock_;
    std::unordered_map<UUID, RefPtr<EnumerationReceiver>> routes_;
  };

  ClientRuntime() = default;
  bool Start();
  // The release of the last holder; see Lifetime.
  static void Release(ClientRuntime* runtime);

  std::shared_ptr<CompletionThread> completions_;
  RefPtr<ITransport> transport_;
  RefPtr<IRpc> rpc_;
  RefPtr<Router> router_;
};

}  // namespace quorvel::halvoren::client
