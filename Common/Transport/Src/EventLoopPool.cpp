/*
 * Builds a fixed set of event loops, starts and stops them together, and deals them out
 * round-robin. Acquire shares one pool per process through a weak pointer, and makes a new one
 * once every holder has let the last one go.
 */
#include "EventLoopPool.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

namespace quorvel {

size_t EventLoopPool::DefaultLoopCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  // Four cores give three loops; one core, or an unknown count (0), gives one.
  return cores > 1 ? cores - 1 : 1;
}

EventLoopPool::EventLoopPool(size_t loopCount) {
  if (loopCount == 0) loopCount = DefaultLoopCount();
  for (size_t i = 0; i < loopCount; ++i) loops_.push_back(std::make_unique<EventLoop>());
}

EventLoopPool::~EventLoopPool() { Stop(); }

bool EventLoopPool::Start() {
  for (const std::unique_ptr<EventLoop>& loop : loops_) {
    if (!loop->Start()) {
      Stop();
      return false;
    }
  }
  running_.store(true);
  return true;
}

void EventLoopPool::Stop() {
  running_.store(false);
  for (const std::unique_ptr<EventLoop>& loop : loops_) loop->Stop();
}

EventLoop* EventLoopPool::Next() {
  if (!running_.load()) return nullptr;
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()].get();
}

std::shared_ptr<EventLoopPool> EventLoopPool::Acquire() {
  static std::mutex lock;
  static std::weak_ptr<EventLoopPool> current;
  std::lock_guard<std::mutex> guard(lock);
  if (std::shared_ptr<EventLoopPool> pool = current.lock()) return pool;
  auto pool = std::make_shared<EventLoopPool>();
  // A failed start returns null without storing the pool, so the next Acquire tries again.
  if (!pool->Start()) return nullptr;
  current = pool;
  return pool;
}

}  // namespace quorvel
