#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ClientStatus.h"
#include "DisplayEntry.h"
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
// A synchronous UpdateDisplay on a plain connection without keep-alive reads its own answer:
// the calling thread takes the connection's reading from its event loop while it waits, so
// that the answer wakes that thread alone.
//
// Threads: a client has none of its own. Every client in a process shares one transport,
// whose connections run on the process's event loops, and one completion thread (see
// ClientRuntime). So a program may hold thousands of clients for the cost of their sockets.
//
// Asynchronous calls return at once and complete exactly once, with the status the
// synchronous form would have returned:
// - UpdateDisplayAsync completes on the event loop that read the answer. A completion that
//   did not come from an answer (a time-out, a closed connection, a client that was not
//   usable, a request that could not be sent), or whose answer a synchronous UpdateDisplay
//   read, runs on the completion thread.
// - EnumerateAsync always completes on the completion thread, since its entries may be many
//   and whoever gets them may take its time.
// A completion never runs on the calling thread's stack nor with a lock of the library held.
// It may start further asynchronous calls (on this client or any other), Close its client,
// or destroy it. It must not block: other connections wait on the same thread meanwhile.
// A synchronous call from a completion, or from any event loop, answers a failure at once
// instead of waiting for a thread that it would itself be holding up.
//
// Thread-safety: Connect and Close must not run concurrently with any other call on the same
// client (a completion that closes its own client is fine). UpdateDisplay and its async
// forms may be called from several threads at once. Enumerations run one at a time: the
// synchronous form waits for the one in progress, the asynchronous form completes with a
// failure while one is in progress (the directory's chunks carry nothing that tells two
// apart).
// Lifetime: the destructor closes the connections. Calls in flight then complete with a
// status that says the client was closed; unless the destructor runs in a completion, it
// waits for them, so no completion of this client runs after it returns. When the last
// client of the process goes, the shared threads stop; if it goes in a completion, they stop
// in the background, and the process's exit waits for them.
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

  // What an enumeration brought: on success, the displays (lastUpdateTime 0: the directory
  // does not send it).
  struct Enumeration {
    ClientStatus status;
    std::vector<DisplayEntry> entries;
  };

  using UpdateDone = std::function<void(ClientStatus status)>;
  using EnumerateDone = std::function<void(Enumeration enumeration)>;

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
  // The same, asynchronously (see the class comment for where done runs).
  void UpdateDisplayAsync(const UUID& id, const std::string& primaryName,
                          const std::string& secondaryName, uint32_t address, uint16_t port,
                          UpdateDone done);
  void UpdateDisplayAsync(const UUID& id, const std::string& primaryName,
                          const std::string& secondaryName, uint32_t address, uint16_t port,
                          uint32_t tag, const std::string& extension, UpdateDone done);
  std::future<ClientStatus> UpdateDisplayAsync(const UUID& id, const std::string& primaryName,
                                               const std::string& secondaryName,
                                               uint32_t address, uint16_t port, uint32_t tag,
                                               const std::string& extension);

  // Asks for the whole table and collects every chunk up to the one marked last, all within
  // timeoutMs. extended: entries carry their extension text. On success entries holds the
  // displays. A time-out, a malformed chunk or a closed connection is an error; after the
  // first two the client closes itself, since late chunks of the abandoned enumeration
  // would otherwise be taken for the next one's, and a new Connect is needed.
  ClientStatus Enumerate(bool extended, uint32_t timeoutMs, std::vector<DisplayEntry>& entries);
  // The same, asynchronously (see the class comment for where done runs).
  void EnumerateAsync(bool extended, uint32_t timeoutMs, EnumerateDone done);
  std::future<Enumeration> EnumerateAsync(bool extended, uint32_t timeoutMs);

  // Closes both connections. Safe to call more than once, on a client never connected, and
  // from a completion.
  void Close();

  bool Connected() const;
  // "host:port" of the request port, as the messages name it.
  std::string Endpoint() const;

 private:
  // One connection's worth of state, shared with the completions of its calls, which may
  // outlive this object.
  class Session;

  std::shared_ptr<Session> Current() const;
  // Outside a completion: waits, bounded, until no completion holds the session any more,
  // then lets it go on this thread.
  static void LetGoHere(std::shared_ptr<Session> session);
  // Every form of UpdateDisplayAsync; the five-field form passes no tag and no extension.
  // callerWaits: the calling thread waits for done (a synchronous form), and may read the
  // answer itself meanwhile.
  void SendUpdate(const UUID& id, const std::string& primaryName, const std::string& secondaryName,
                  uint32_t address, uint16_t port, const uint32_t* tag,
                  const std::string* extension, bool callerWaits, UpdateDone done);
  // Both synchronous forms of UpdateDisplay.
  ClientStatus WaitForUpdate(const UUID& id, const std::string& primaryName,
                             const std::string& secondaryName, uint32_t address, uint16_t port,
                             const uint32_t* tag, const std::string* extension);

  mutable std::mutex sessionLock_;
  std::shared_ptr<Session> session_;  // guarded by sessionLock_
  // Serialises the synchronous enumerations.
  std::mutex enumerationLock_;
  std::string lastEndpoint_;  // guarded by sessionLock_
};

}  // namespace quorvel::halvoren::client
