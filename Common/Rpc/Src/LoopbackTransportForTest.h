#pragma once

// Test support only: included by the remote-call tests, never by library code.

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "CriticalSection.h"
#include "DataStream.h"
#include "ITransport.h"
#include "RefCount.h"
#include "Result.h"
#include "ThreadImpl.h"
#include "Uuid.h"

namespace quorvel::test {

// An in-process transport for the remote-call tests. Transports are linked in pairs by
// connections that both ends know under the same identifier; a message written on one end
// is copied and delivered to the other end's sinks on that end's own delivery thread, in
// the order written, as the real transport's notification thread does. A test can also
// inject raw messages, switch a connection's readiness for writing, make writes fail and
// read back every message written, byte for byte.
//
// Unlike the real transport, RemoveNotify waits for a delivery in progress, so a sink may be
// destroyed as soon as it has been removed. Every operation may be called from any thread.
class LoopbackTransportForTest : public ITransport, public Thread, public IRefCountImpl {
 public:
  struct SentMessage {
    UUID connectionId;
    UUID messageType;
    std::string bytes;
    uint32_t option;
  };

  static RefPtr<LoopbackTransportForTest> Create() {
    RefPtr<LoopbackTransportForTest> transport(new LoopbackTransportForTest());
    transport->ThreadStart();
    return transport;
  }

  // A new connection between the two transports.
  static UUID Connect(LoopbackTransportForTest& a, LoopbackTransportForTest& b) {
    const UUID id = UUID::Generate();
    std::lock_guard<std::mutex> guard(NetworkLock());
    a.links_[id] = &b;
    b.links_[id] = &a;
    return id;
  }

  // Ends the connection on both sides; both raise ConnectionClosed. Later writes to it fail.
  void Disconnect(const UUID& connectionId) {
    std::lock_guard<std::mutex> guard(NetworkLock());
    auto found = links_.find(connectionId);
    if (found == links_.end()) return;
    LoopbackTransportForTest* peer = found->second;
    links_.erase(found);
    peer->links_.erase(connectionId);
    Post(Delivery{connectionId, {}, {}, true});
    peer->Post(Delivery{connectionId, {}, {}, true});
  }

  // Delivers the bytes to this transport's sinks as a message received on the connection.
  void Inject(const UUID& connectionId, const UUID& messageType, const std::string& bytes) {
    Post(Delivery{connectionId, messageType, bytes, false});
  }

  void SetReadyForWrite(const UUID& connectionId, bool ready) {
    std::lock_guard<std::mutex> guard(stateLock_);
    notReady_.erase(connectionId);
    if (!ready) notReady_.insert(connectionId);
  }
  // Switches every connection at once, so that no pass sees some switched and some not.
  void SetAllReadyForWrite(bool ready, const std::vector<UUID>& connections) {
    std::lock_guard<std::mutex> guard(stateLock_);
    for (const UUID& id : connections) {
      notReady_.erase(id);
      if (!ready) notReady_.insert(id);
    }
  }
  // Every later Write returns the code (S_OK: writes work again).
  void FailWrites(Result code) { writeFailure_.store(code); }

  std::vector<SentMessage> Sent() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return sent_;
  }
  // Results returned by the sinks' OnDataReady, in delivery order.
  std::vector<Result> DataResults() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return dataResults_;
  }
  uint32_t ReadyQueries() const { return readyQueries_.load(); }
  // Deliveries taken off the queue and handed to the sinks (if any), including events.
  size_t Processed() const { return processed_.load(); }
  size_t SinkCount() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return sinks_.size();
  }

  // ITransport: what the remote-call layer uses.
  Result AddNotify(ITransportNotify* sink) override {
    std::lock_guard<std::mutex> guard(stateLock_);
    sinks_.insert(sink);
    return S_OK;
  }
  Result RemoveNotify(ITransportNotify* sink) override {
    CriticalSectionGuard delivering(deliveryLock_);
    std::lock_guard<std::mutex> guard(stateLock_);
    sinks_.erase(sink);
    return S_OK;
  }
  Result BeginWrite() override { return S_OK; }
  Result EndWrite() override { return S_OK; }
  Result ConnectionReadyForWrite(const UUID& connectionId, bool& ready) override {
    readyQueries_.fetch_add(1);
    std::lock_guard<std::mutex> guard(stateLock_);
    ready = notReady_.count(connectionId) == 0;
    return S_OK;
  }
  Result Write(const UUID& connectionId, const UUID& messageType, IDataStream* const* streams,
               uint32_t count, uint32_t option) override {
    const Result failure = writeFailure_.load();
    if (failure != S_OK) return failure;
    std::string bytes;
    for (uint32_t i = 0; i < count; ++i) {
      if (streams[i] == nullptr) return E_INVALIDPOINTER;
      std::string part;
      uint32_t length = 0;
      streams[i]->GetRemaining(part, length);
      bytes += part;
    }
    std::lock_guard<std::mutex> network(NetworkLock());
    auto found = links_.find(connectionId);
    if (found == links_.end()) return E_CONNECTIONNOTFOUND;
    {
      std::lock_guard<std::mutex> guard(stateLock_);
      sent_.push_back(SentMessage{connectionId, messageType, bytes, option});
    }
    found->second->Post(Delivery{connectionId, messageType, bytes, false});
    return S_OK;
  }

  // ITransport: not needed by the remote-call layer.
  Result Initialize(bool, bool) override { return E_NOTIMPLEMENTED; }
  Result SetEnabled(bool) override { return E_NOTIMPLEMENTED; }
  Result ReleaseListenerPort() override { return E_NOTIMPLEMENTED; }
  Result ChangeListenerPort(uint16_t) override { return E_NOTIMPLEMENTED; }
  Result SetConnectionSocketDscp(const UUID&, uint32_t) override { return E_NOTIMPLEMENTED; }
  Result Finalize() override { return E_NOTIMPLEMENTED; }
  Result SetEncryptionEnabled(bool) override { return E_NOTIMPLEMENTED; }
  Result SetKeepAlive(const UUID&, uint32_t, uint32_t) override { return E_NOTIMPLEMENTED; }
  Result SetIdleConnectionPurgeEnabled(bool) override { return E_NOTIMPLEMENTED; }
  Result OpenConnection(uint32_t, uint16_t, UUID&, uint32_t) override { return E_NOTIMPLEMENTED; }
  Result CloseConnection(const UUID&) override { return E_NOTIMPLEMENTED; }
  Result CloseAllConnections() override { return E_NOTIMPLEMENTED; }
  Result GetPeerIpv4(const UUID&, uint32_t&) override { return E_NOTIMPLEMENTED; }
  Result WriteText(const UUID&, IDataStream*, uint32_t) override { return E_NOTIMPLEMENTED; }
  Result WriteTextSynchronous(const UUID&, IDataStream*, uint32_t) override {
    return E_NOTIMPLEMENTED;
  }
  Result GetStatistics(uint32_t&) override { return E_NOTIMPLEMENTED; }
  Result GetHostIpv4(const std::string&, uint32_t&) override { return E_NOTIMPLEMENTED; }
  Result CreateDataStream(RefPtr<IDataStream>&) override { return E_NOTIMPLEMENTED; }

 protected:
  // Protected for tests that extend the transport (made with Create-like functions of their own).
  LoopbackTransportForTest() = default;

  ~LoopbackTransportForTest() override {
    {
      std::lock_guard<std::mutex> guard(NetworkLock());
      for (auto& [id, peer] : links_) peer->links_.erase(id);
      links_.clear();
    }
    ThreadStop();
  }

  bool ThreadFunc() override {
    Delivery next;
    {
      std::lock_guard<std::mutex> guard(stateLock_);
      if (queue_.empty()) return false;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    Deliver(next);
    processed_.fetch_add(1);
    std::lock_guard<std::mutex> guard(stateLock_);
    return !queue_.empty();
  }

 private:
  struct Delivery {
    UUID connectionId;
    UUID messageType;
    std::string bytes;
    bool closed = false;
  };


  // Guards the links of every loopback transport, so that two ends never lock each other.
  static std::mutex& NetworkLock() {
    static std::mutex lock;
    return lock;
  }

  void Post(Delivery delivery) {
    {
      std::lock_guard<std::mutex> guard(stateLock_);
      queue_.push_back(std::move(delivery));
    }
    ThreadSignal();
  }

  void Deliver(const Delivery& delivery) {
    CriticalSectionGuard delivering(deliveryLock_);
    std::set<ITransportNotify*> sinks;
    {
      std::lock_guard<std::mutex> guard(stateLock_);
      sinks = sinks_;
    }
    for (ITransportNotify* sink : sinks) {
      if (delivery.closed) {
        sink->OnEvent(delivery.connectionId, ConnectionClosed);
        continue;
      }
      // Each sink gets a fresh copy of the received bytes, read from the start.
      RefPtr<IDataStream> payload;
      CreateNetworkDataStream(payload);
      payload->WriteBytes(delivery.bytes.data(), static_cast<uint32_t>(delivery.bytes.size()));
      const Result result = sink->OnDataReady(delivery.connectionId, delivery.messageType,
                                              payload.get());
      std::lock_guard<std::mutex> guard(stateLock_);
      dataResults_.push_back(result);
    }
  }

  std::map<UUID, LoopbackTransportForTest*> links_;  // guarded by NetworkLock()
  CriticalSection deliveryLock_;
  mutable std::mutex stateLock_;
  std::set<ITransportNotify*> sinks_;
  std::set<UUID> notReady_;
  std::deque<Delivery> queue_;
  std::vector<SentMessage> sent_;
  std::vector<Result> dataResults_;
  std::atomic<Result> writeFailure_{S_OK};
  std::atomic<uint32_t> readyQueries_{0};
  std::atomic<size_t> processed_{0};
};

}  // namespace quorvel::test
