#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "DataStream.h"
#include "RefCount.h"
#include "Result.h"
#include "TransportCounters.h"
#include "Uuid.h"

namespace quorvel {

// Connection events handed to the notify sinks.
enum ConnectionEvent : uint32_t {
  ConnectionOpened = 0,
  ConnectionClosed = 1,
};

// The network as the rest of the system sees it: connections named by UUID, messages
// carried as data streams under a 16-byte message type.
class ITransport : public virtual IRefCount {
 public:
  // Receives what a transport has to tell its users. Results are ignored by the transport.
  class ITransportNotify : public virtual IRefCount {
   public:
    // One complete incoming message.
    virtual Result OnDataReady(UUID connectionId, UUID messageType, IDataStream* payload) = 0;
    // A connection event (ConnectionEvent).
    virtual Result OnEvent(const UUID& connectionId, uint32_t event) = 0;
  };

  virtual Result Initialize(bool asyncNotifications, bool enabled) = 0;
  virtual Result SetEnabled(bool enabled) = 0;
  virtual Result ReleaseListenerPort() = 0;
  virtual Result ChangeListenerPort(uint16_t port) = 0;
  virtual Result SetConnectionSocketDscp(const UUID& connectionId, uint32_t dscp) = 0;
  virtual Result Finalize() = 0;
  virtual Result SetEncryptionEnabled(bool enabled) = 0;
  virtual Result AddNotify(ITransportNotify* sink) = 0;
  virtual Result SetKeepAlive(const UUID& connectionId, uint32_t pingIntervalMs,
                              uint32_t timeoutMs) = 0;
  virtual Result SetIdleConnectionPurgeEnabled(bool enabled) = 0;
  virtual Result RemoveNotify(ITransportNotify* sink) = 0;
  // peerIpv4 in host byte order (0: this host); timeoutMs 0 means 5000.
  virtual Result OpenConnection(uint32_t peerIpv4, uint16_t peerPort, UUID& connectionId,
                                uint32_t timeoutMs) = 0;
  virtual Result CloseConnection(const UUID& connectionId) = 0;
  virtual Result CloseAllConnections() = 0;
  virtual Result GetPeerIpv4(const UUID& connectionId, uint32_t& peerIpv4) = 0;
  virtual Result BeginWrite() = 0;
  virtual Result EndWrite() = 0;
  virtual Result ConnectionReadyForWrite(const UUID& connectionId, bool& ready) = 0;
  // Sends the streams' contents (each from its read position to its end, in order) as the
  // body of one binary frame. option: writability wait in ms (0: none).
  virtual Result Write(const UUID& connectionId, const UUID& messageType,
                       IDataStream* const* streams, uint32_t count, uint32_t option) = 0;
  virtual Result WriteText(const UUID& connectionId, IDataStream* text, uint32_t option) = 0;
  virtual Result WriteTextSynchronous(const UUID& connectionId, IDataStream* text,
                                      uint32_t option) = 0;
  virtual Result GetStatistics(uint32_t& connectionCount) = 0;
  // What the transport's connections have done so far; null for a transport that keeps no
  // counts. Valid as long as the transport. Any thread.
  virtual const TransportCounters* Counters() const { return nullptr; }
  virtual Result GetHostIpv4(const std::string& hostName, uint32_t& ipv4) = 0;
  virtual Result CreateDataStream(RefPtr<IDataStream>& stream) = 0;
  // For a thread that would otherwise sleep until an answer on the connection comes, so that
  // the answer wakes that thread alone: where the transport can, this thread takes the
  // connection's reading over, runs send (false: nothing was sent), then reads, handing each
  // message to the sinks on this thread, until done() holds, the deadline passes or the
  // connection's input ends, and gives the reading back. False, with send not run, where it
  // cannot; the caller then sends and waits as it would have. Never on an event loop.
  virtual bool ReadOnThisThread(const UUID& /*connectionId*/, const std::function<bool()>& /*send*/,
                                const std::function<bool()>& /*done*/,
                                std::chrono::steady_clock::time_point /*deadline*/) {
    return false;
  }
};

// TLS settings of a server transport: PEM text in memory, never files.
struct TlsSettings {
  bool enabled = false;
  std::string cipherList;
  std::string certificatePem;
  std::string privateKeyPem;
};

namespace NetworkTransport {
// A transport with message framing and transport header on, TLS off. Port 0: client only.
Result CreateInstance(uint32_t localIpv4, uint16_t port, RefPtr<ITransport>& transport);
}  // namespace NetworkTransport

}  // namespace quorvel
