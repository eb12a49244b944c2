#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace quorvel {

// Runs the set-up of accepted TLS connections on threads of their own. A TLS handshake
// waits for the peer, so a silent or slow client would otherwise hold up the listener, and
// every client behind it, for as long as the handshake is allowed to take.
//
// Thread-safety: Start and Reap belong to the listener thread; StopAll to the owner, once
// the listener has stopped. The destructor runs StopAll.
class PendingHandshakes {
 public:
  PendingHandshakes() = default;
  ~PendingHandshakes();
  PendingHandshakes(const PendingHandshakes&) = delete;
  PendingHandshakes& operator=(const PendingHandshakes&) = delete;

  // Runs setUp on a new thread. socket is the accepted socket setUp works on; it is only
  // watched here (through a duplicate) so that StopAll can cut its handshake short. False
  // when no thread could be started (setUp was not run).
  bool Start(int socket, std::function<void()> setUp);
  // Joins the threads whose set-up has ended.
  void Reap();
  // Shuts down the sockets of the set-ups still running, which makes their handshakes fail
  // at once, and joins every thread.
  void StopAll();

  // Set-ups started and not yet joined.
  size_t Count();

 private:
  struct Pending {
    std::thread thread;
    int watch = -1;  // a duplicate of the socket, closed when the thread is joined
    std::atomic<bool> done{false};
  };

  static void Join(Pending& pending);

  std::mutex lock_;
  std::list<std::unique_ptr<Pending>> pending_;  // guarded by lock_
};

}  // namespace quorvel
