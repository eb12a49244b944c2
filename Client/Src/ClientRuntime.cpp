/*
 * Builds, shares and ends the one network runtime that every directory client in the process uses,
 * and hands incoming enumeration chunks and connection closures to the receiver routed for their
 * connection. Acquire keeps the instance only weakly, so the first caller builds and starts it and
 * later callers share it until the last holder lets go. Start must bring the parts up in order:
 * completion thread, router, transport, then the remote-call object with the router as the
 * directory object's stub, and last the router as the transport's sink. The router's map from
 * connection to receiver takes writes under an exclusive lock and reads under a shared one.
 */
#include "ClientRuntime.h"

#include <mutex>

#include "DirectoryIds.h"
#include "EventLoop.h"
#include "OrphanThreads.h"

namespace quorvel::halvoren::client {

std::shared_ptr<ClientRuntime> ClientRuntime::Acquire() {
  static std::mutex lock;
  static std::weak_ptr<ClientRuntime> current;
  std::lock_guard<std::mutex> guard(lock);
  // Once the last holder has let go, lock() fails here, so a new runtime is built even while the
  // old one's deleter may still be running.
  if (std::shared_ptr<ClientRuntime> runtime = current.lock()) return runtime;
  // Release is the deleter instead of plain delete, so that the end can be moved off a library
  // thread.
  std::shared_ptr<ClientRuntime> runtime(new ClientRuntime(), &ClientRuntime::Release);
  // On failure the local pointer's deleter tears down whatever Start built, and current stays
  // unset, so the next Acquire tries again.
  if (!runtime->Start()) return nullptr;
  current = runtime;
  return runtime;
}

bool ClientRuntime::Start() {
  completions_ = CompletionThread::Acquire();
  if (!completions_) return false;
  router_ = MakeRef<Router>();
  if (Failed(NetworkTransport::CreateInstance(0, 0, transport_)) || !transport_ ||
      Failed(transport_->Initialize(true, true))) {
    return false;
  }
  if (Failed(CreateRpc(rpc_)) || !rpc_ || Failed(rpc_->Initialize(transport_.get(), 0)) ||
      Failed(rpc_->AddStub(&server::DirectoryObjectId(), router_.get()))) {
    return false;
  }
  // The sink is added only once everything else has started.
  transport_->AddNotify(router_.get());
  return true;
}

ClientRuntime::~ClientRuntime() {
  // The transport stops delivering before the sinks it calls are let go.
  if (rpc_) rpc_->Finalize();
  if (transport_) {
    if (router_) transport_->RemoveNotify(router_.get());
    transport_->Finalize();
  }
}

void ClientRuntime::Release(ClientRuntime* runtime) {
  // The end must not run on a thread that the runtime's own parts run or stop: any event loop, or
  // this runtime's completion thread.
  const bool onLibraryThread = EventLoop::OnAnyLoopThread() ||
                               (runtime->completions_ && runtime->completions_->OnThisThread());
  if (!onLibraryThread) {
    delete runtime;
    return;
  }
  // Run returns true when a thread of its own took the delete.
  if (OrphanThreads::Run([runtime] { delete runtime; })) return;
  // No thread could start: the completion thread, which is no loop, ends it once its present
  // task is done.
  const std::shared_ptr<CompletionThread> completions = runtime->completions_;
  // The local copy keeps the completion thread alive through Post, because the posted task may
  // delete runtime, and with it runtime's own reference, before Post returns.
  completions->Post([runtime] { delete runtime; });
}

void ClientRuntime::Route(const UUID& request, const UUID& callback,
                          EnumerationReceiver* receiver) {
  // Both connections map to the same receiver; a second Add for a connection replaces its entry.
  router_->Add(request, receiver);
  router_->Add(callback, receiver);
}

void ClientRuntime::Unroute(const UUID& request, const UUID& callback) {
  router_->Remove(request);
  router_->Remove(callback);
}

void ClientRuntime::Router::Add(const UUID& connection, EnumerationReceiver* receiver) {
  std::unique_lock<std::shared_mutex> guard(lock_);
  routes_[connection] = RefPtr<EnumerationReceiver>::Share(receiver);
}

void ClientRuntime::Router::Remove(const UUID& connection) {
  // Declared before the guard, so the receiver's reference is dropped only after the lock is
  // released.
  RefPtr<EnumerationReceiver> removed;
  std::unique_lock<std::shared_mutex> guard(lock_);
  const auto found = routes_.find(connection);
  if (found == routes_.end()) return;
  removed = std::move(found->second);
  routes_.erase(found);
}

RefPtr<EnumerationReceiver> ClientRuntime::Router::Find(const UUID& connection) {
  std::shared_lock<std::shared_mutex> guard(lock_);
  const auto found = routes_.find(connection);
  // A copy is returned, so the caller keeps using the receiver outside the lock even if Remove
  // runs meanwhile.
  return found == routes_.end() ? nullptr : found->second;
}

Result ClientRuntime::Router::ExecuteStub(IRpc* /*rpc*/, UUID connectionId,
                                          const UUID* /*objectId*/, uint16_t methodId,
                                          IDataStream* request, IDataStream* /*reply*/) {
  // Only an enumeration chunk that has a payload is passed on; every other method gets S_OK and no
  // reply.
  if (methodId != server::MethodEnumerationChunk || request == nullptr) return S_OK;
  if (const RefPtr<EnumerationReceiver> receiver = Find(connectionId)) {
    receiver->OnChunk(connectionId, *request);
  }
  return S_OK;
}

Result ClientRuntime::Router::GetObjectId(UUID& objectId) {
  objectId = server::DirectoryObjectId();
  return S_OK;
}

Result ClientRuntime::Router::OnDataReady(UUID /*connectionId*/, UUID /*messageType*/,
                                          IDataStream* /*payload*/) {
  return S_OK;
}

Result ClientRuntime::Router::OnEvent(const UUID& connectionId, uint32_t event) {
  // Closure is the only event that is passed on.
  if (event != ConnectionClosed) return S_OK;
  if (const RefPtr<EnumerationReceiver> receiver = Find(connectionId)) {
    receiver->OnClosed(connectionId);
  }
  return S_OK;
}

}  // namespace quorvel::halvoren::client
