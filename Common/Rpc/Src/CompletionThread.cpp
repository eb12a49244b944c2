#include "CompletionThread.h"

#include "OrphanThreads.h"

namespace quorvel {

std::shared_ptr<CompletionThread> CompletionThread::Acquire() {
  static std::mutex lock;
  static std::weak_ptr<CompletionThread> current;
  std::lock_guard<std::mutex> guard(lock);
  if (std::shared_ptr<CompletionThread> thread = current.lock()) return thread;
  try {
    auto thread = std::make_shared<CompletionThread>();
    current = thread;
    return thread;
  } catch (const std::system_error&) {
    return nullptr;
  }
}

CompletionThread::CompletionThread() : state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_] { Run(state); });
  threadId_ = thread_.get_id();
}

CompletionThread::~CompletionThread() {
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->stopping = true;
  }
  state_->wake.notify_one();
  // The last reference went inside one of this thread's own tasks: it cannot wait for
  // itself, and ends once that task returns; exit joins it.
  if (OnThisThread()) {
    OrphanThreads::Adopt(std::move(thread_),
                         std::shared_ptr<const std::atomic<bool>>(state_, &state_->ended));
  } else {
    thread_.join();
  }
}

void CompletionThread::Post(Task task) {
  // Woken under the lock: once it is given back, the task may run and let go of the last
  // reference to this object.
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->posted.push_back(std::move(task));
  state_->wake.notify_one();
}

CompletionThread::Timer CompletionThread::At(Clock::time_point when, Task task) {
  Timer timer{when, 0};
  std::lock_guard<std::mutex> guard(state_->lock);
  timer.sequence = state_->nextSequence++;
  state_->timers.emplace(timer, std::move(task));
  // Only a timer that comes before all others changes how long the thread sleeps.
  if (state_->timers.begin()->first.sequence == timer.sequence) state_->wake.notify_one();
  return timer;
}

CompletionThread::Task CompletionThread::Cancel(const Timer& timer) {
  std::lock_guard<std::mutex> guard(state_->lock);
  const auto found = state_->timers.find(timer);
  if (found == state_->timers.end()) return nullptr;
  Task removed = std::move(found->second);
  state_->timers.erase(found);
  return removed;
}

bool CompletionThread::TakeDue(State& state, Task& task) {
  if (!state.posted.empty()) {
    task = std::move(state.posted.front());
    state.posted.pop_front();
    return true;
  }
  if (!state.timers.empty() && state.timers.begin()->first.when <= Clock::now()) {
    task = std::move(state.timers.begin()->second);
    state.timers.erase(state.timers.begin());
    return true;
  }
  return false;
}

void CompletionThread::Run(const std::shared_ptr<State>& state) {
  std::unique_lock<std::mutex> guard(state->lock);
  while (!state->stopping) {
    Task task;
    if (TakeDue(*state, task)) {
      guard.unlock();
      task();
      // What the task holds goes here too, without the lock: it may be the last reference
      // to whatever posts to this thread.
      task = nullptr;
      guard.lock();
    } else if (state->timers.empty()) {
      state->wake.wait(guard);
    } else {
      // A copy: the timer may be cancelled, and its entry freed, while this thread waits.
      const Clock::time_point next = state->timers.begin()->first.when;
      state->wake.wait_until(guard, next);
    }
  }
  {
    // Stopping: what is still queued is let go without running, outside the lock.
    std::deque<Task> posted = std::move(state->posted);
    std::map<Timer, Task> timers = std::move(state->timers);
    guard.unlock();
  }
  state->ended.store(true);
}

}  // namespace quorvel
