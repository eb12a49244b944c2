#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "EventLoop.h"

namespace quorvel {

// A fixed set of event loops among which new connections are spread round-robin. By default
// one loop per core but one: a loop under load keeps its core busy, and the core left over
// runs the callback thread, the listener, the log writer and whatever else shares the
// machine (on a small host, often the clients themselves). Loops outnumbering the cores free
// for them take turns on a core, and a connection then waits a whole scheduler slice
// whenever its loop is the one switched out: on two cores, two loops answered a third fewer
// calls than one, with a tail twice as long. Owned by one transport: Start runs the loops, Stop ends them.
//
// Thread-safety: Next may be called from any thread while the pool runs; Start and Stop by
// the owner only, never on one of the pool's loops.
class EventLoopPool {
 public:
  // loopCount 0: DefaultLoopCount().
  explicit EventLoopPool(size_t loopCount = 0);
  // One per core but one, at least one.
  static size_t DefaultLoopCount();
  ~EventLoopPool();
  EventLoopPool(const EventLoopPool&) = delete;
  EventLoopPool& operator=(const EventLoopPool&) = delete;

  // False (no loop left running) when a loop could not start.
  bool Start();
  void Stop();

  // The loop for the next connection; null when the pool is not running.
  EventLoop* Next();
  size_t Size() const { return loops_.size(); }

  // A pool of one loop for connections made outside any transport (tests and tools), started
  // on first use and stopped at exit.
  static EventLoopPool& Fallback();

 private:
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::atomic<bool> running_{false};
  std::atomic<size_t> next_{0};
};

}  // namespace quorvel
