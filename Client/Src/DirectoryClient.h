#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ClientStatus.h"
#include "DisplayEntry.h"
#include "EnumerationReceiver.h"
#include "IRpc.h"
#include "ITransport.h"
#include "RefCount.h"
#include "Uuid.h"

namespace quorvel::halvoren::client {

using server::DisplayEntry;

// A client of the display directory: one connection to its request port and one to the
// callback port next to it, paired with the directory (method 0) so that enumerations can
// be pushed back. Every call answers a ClientStatus whose message says what went wrong in
// words a person can act on.
//
//   DirectoryClient client;
//   ClientStatus status = client.Connect({"127.0.0.1", 53200});
//   if (status.ok()) status = client.UpdateDisplay(id, "Lobby", "Screen 2", 0xC0A80102, 9000);
//   std::vector<DisplayEntry> displays;
//   if (status.ok()) status = client.Enumerate(false, 5000, displays);
//   if (!status.ok()) std::cerr << status.message() << "\n";
//
// Thread-safety: Connect and Close must not run concurrently with any other call.
// UpdateDisplay may be called from several threads at once; Enumerate too, but enumerations
// run one at a time (the directory's chunks carry nothing that tells two apart).
// Lifetime: the destructor closes the connections.
class DirectoryClient {
 public:
  struct Options {
    // Dotted IPv4 text or a host name.
    std::string host = "127.0.0.1";
    // The request port; the callback port is the next one.
    uint16_t port = 53200;
    // Limit of each connection attempt and of each call, in milliseconds.
    uint32_t timeoutMs = 5000;
    // When not 0, both connections run the transport's keep-alive with this ping interval
    // (and a time-out of three intervals). Without it the directory closes a connection
    // that carries nothing for five minutes, which matters to a client that stays
    // connected and only refreshes now and then.
    uint32_t keepAliveIntervalMs = 0;
  };

  DirectoryClient();
  ~DirectoryClient();
  DirectoryClient(const DirectoryClient&) = delete;
  DirectoryClient& operator=(const DirectoryClient&) = delete;

  // Opens both connections and pairs them. Fails with E_ALREADYINITIALIZED when connected;
  // on any other failure nothing stays open.
  ClientStatus Connect(const Options& options);

  // Registers or refreshes a display. address: IPv4 with the first dotted part in the most
  // significant byte (see Ipv4Address.h). The five-field form sends no tag and no
  // extension, as an older display host does; the directory then stores tag 1 and an
  // empty extension.
  ClientStatus UpdateDisplay(const UUID& id, const std::string& primaryName,
                             const std::string& secondaryName, uint32_t address, uint16_t port);
  ClientStatus UpdateDisplay(const UUID& id, const std::string& primaryName,
                             const std::string& secondaryName, uint32_t address, uint16_t port,
                             uint32_t tag, const std::string& extension);

  // Asks for the whole table and collects every chunk up to the one marked last, all within
  // timeoutMs. extended: entries carry their extension text. On success entries holds the
  // displays (lastUpdateTime 0: the directory does not send it). A time-out, a malformed
  // chunk or a closed connection is an error; after the first two the client closes itself,
  // since late chunks of the abandoned enumeration would otherwise be taken for the next
  // one's, and a new Connect is needed.
  ClientStatus Enumerate(bool extended, uint32_t timeoutMs, std::vector<DisplayEntry>& entries);

  // Closes both connections. Safe to call more than once, and on a client never connected.
  void Close();

  bool Connected() const { return connected_.load(); }
  // "host:port" of the request port, as the messages name it.
  const std::string& Endpoint() const { return endpoint_; }

 private:
  // The steps of Connect; each failure leaves the teardown to Connect.
  ClientStatus StartTransport(const Options& options, uint32_t& ipv4);
  ClientStatus OpenOne(uint32_t ipv4, uint16_t port, UUID& connection,
                       std::chrono::steady_clock::time_point deadline);
  ClientStatus Pair();
  // Both forms of UpdateDisplay; the five-field form passes no tag and no extension.
  ClientStatus SendUpdate(const UUID& id, const std::string& primaryName,
                          const std::string& secondaryName, uint32_t address, uint16_t port,
                          const uint32_t* tag, const std::string* extension);
  // Sends one request on the request connection and waits for its result.
  ClientStatus Call(uint16_t methodId, IDataStream* arguments, uint32_t timeoutMs,
                    const std::string& what);
  // Why a call cannot go out now; ok when it can.
  ClientStatus CheckUsable(bool needsCallback);
  // Ends a failed enumeration: closes both connections (so that its late chunks cannot
  // reach a later enumeration) and leaves the client not connected, with the reason kept
  // for later calls. The objects stay until Close, so concurrent calls stay safe.
  ClientStatus Abandon(ClientStatus failure);
  void Teardown();

  RefPtr<ITransport> transport_;
  RefPtr<IRpc> rpc_;
  RefPtr<EnumerationReceiver> receiver_;
  UUID request_;
  UUID callback_;
  uint16_t port_ = 0;
  uint32_t timeoutMs_ = 0;
  std::string endpoint_;
  std::string callbackEndpoint_;
  std::atomic<bool> connected_{false};
  std::mutex abandonLock_;
  std::string abandonReason_;  // guarded by abandonLock_
  std::mutex enumerationLock_;
};

}  // namespace quorvel::halvoren::client
