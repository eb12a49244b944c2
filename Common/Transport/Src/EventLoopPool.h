#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "EventLoop.h"

namespace quorvel {

// A fixed set of event loops among which new connections are spread round-robin: one per
// core but one. A loop under load keeps its core busy, and the core left over runs the
// callback thread, the listener, the log writer and whatever else shares the machine (on a
// small host, often the clients themselves). Loops outnumbering the cores free for them take
// turns on a core, and a connection then waits a whole scheduler slice whenever its loop is
// the one switched out: on two cores, two loops answered a third fewer calls than one, with a
// tail twice as long. So a process has one pool (Acquire), which every transport in it shares,
// and connections made outside any transport too.
//
// Thread-safety: Acquire and Next may be called from any thread; the last holder must not let
// the pool go on one of its own loops (stopping a loop waits for its thread).
class EventLoopPool {
 public:
  // The process's pool: made and started by the first Acquire, stopped when its last holder
  // lets it go, so that a process whose transports have all finished keeps no loop thread.
  // Null when the loops could not start.
  static std::shared_ptr<EventLoopPool> Acquire();
  // One per core but one, at least one.
  static size_t DefaultLoopCount();

  // loopCount 0: DefaultLoopCount().
  explicit EventLoopPool(size_t loopCount = 0);
  ~EventLoopPool();
  EventLoopPool(const EventLoopPool&) = delete;
  EventLoopPool& operator=(const EventLoopPool&) = delete;

  // False (no loop left running) when a loop could not start.
  bool Start();
  void Stop();

  // The loop for the next connection; null when the pool is not running.
  EventLoop* Next();
  size_t Size() const { return loops_.size(); }

 private:
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::atomic<bool> running_{false};
  std::atomic<size_t> next_{0};
};

}  // namespace quorvel
