/*
 * Runs an epoll loop on a thread of its own. Start registers a nonblocking eventfd with a null
 * data pointer, which lets Run tell wake-ups apart from handler events. Other threads queue tasks
 * under tasksLock_ and write to the eventfd. Each round of Run hands out one wait's events, then
 * runs the swapped-out batch of tasks, then the due timers, then the turn-end calls. Timers sit in
 * a multimap keyed by deadline, with an index by id for cancelling. Stop sets stopping_ under the
 * task lock, then wakes and joins the thread, which drains the remaining tasks before it exits.
 */
#include "EventLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <system_error>

#include "Clock.h"
#include "LogSite.h"

namespace quorvel {
namespace {
constexpr char kLogSource[] = "Common/Transport/Src/EventLoop";

// Descriptor events handed out per wait; more simply wait for the next round.
constexpr int kEventsPerWait = 256;

// Resets to -1 after closing, so a later failure path or Stop never closes the same number twice.
void CloseQuietly(int& descriptor) {
  if (descriptor >= 0) ::close(descriptor);
  descriptor = -1;
}

}  // namespace

EventLoop::~EventLoop() { Stop(); }

bool EventLoop::Start() {
  QUORVEL_METHOD("quorvel::EventLoop::Start");
  // A second Start while running succeeds without doing anything.
  if (running_.load()) return true;
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event wakeEvent{};
  wakeEvent.events = EPOLLIN;
  wakeEvent.data.ptr = nullptr;
  // Any failure closes whichever of the two descriptors did open, leaving both at -1.
  if (epoll_ < 0 || wake_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wakeEvent) != 0) {
    QLOG_SEVERE("Unable to set up an event loop. Error: %d", errno);
    CloseQuietly(wake_);
    CloseQuietly(epoll_);
    return false;
  }
  // Set before the thread exists, so Post accepts tasks at once and Run's first check of stopping_
  // lets it enter the loop.
  stopping_.store(false);
  running_.store(true);
  try {
    thread_ = std::thread(&EventLoop::Run, this);
  } catch (const std::system_error&) {
    running_.store(false);
    QLOG_SEVERE("Unable to create thread");
    CloseQuietly(wake_);
    CloseQuietly(epoll_);
    return false;
  }
  return true;
}

void EventLoop::Stop() {
  // With no joinable thread (never started, Start failed, or already stopped) this returns at
  // once, which lets the destructor call it unconditionally.
  if (!thread_.joinable()) return;
  assert(!InLoopThread() && "an event loop cannot stop itself");
  {
    // Under the task lock, so that no Post slips in between the last run of the tasks and
    // the end of the thread.
    AnnotatedMutex::Guard guard(tasksLock_);
    stopping_.store(true);
  }
  Wake();
  thread_.join();
  // After the join nothing touches the loop-thread-only containers any more, so clearing them from
  // this thread does not race the loop.
  running_.store(false);
  timers_.clear();
  timerIndex_.clear();
  turnEnds_.clear();
  CloseQuietly(wake_);
  CloseQuietly(epoll_);
}

bool EventLoop::Post(Task task) {
  {
    AnnotatedMutex::Guard guard(tasksLock_);
    // stopping_ is read under the same lock Stop sets it under, so every accepted task is already
    // in tasks_ before the final drain.
    if (!running_.load() || stopping_.load()) return false;
    tasks_.push_back(std::move(task));
    tasksQueued_.store(true, std::memory_order_release);
  }
  Wake();
  return true;
}

void EventLoop::Wake() {
  const uint64_t one = 1;
  // A full counter already means "wake up"; nothing is lost when this write fails.
  [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
}

bool EventLoop::WatchInLoop(int descriptor, uint32_t events, IHandler* handler) {
  AssertInLoopThread();
  epoll_event event{};
  event.events = events;
  event.data.ptr = handler;
  // A handler watched again within the same dispatch round must not have its new events skipped.
  unwatched_.erase(handler);
  return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, descriptor, &event) == 0;
}

bool EventLoop::ModifyInLoop(int descriptor, uint32_t events, IHandler* handler) {
  AssertInLoopThread();
  return ModifyFromOtherThread(descriptor, events, handler);
}

bool EventLoop::ModifyFromOtherThread(int descriptor, uint32_t events, IHandler* handler) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = handler;
  return ::epoll_ctl(epoll_, EPOLL_CTL_MOD, descriptor, &event) == 0;
}

void EventLoop::UnwatchInLoop(int descriptor, IHandler* handler) {
  AssertInLoopThread();
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, descriptor, nullptr);
  // Run skips the events this wait already collected for the handler; the set is emptied after the
  // next wait.
  unwatched_.insert(handler);
}

EventLoop::TimerId EventLoop::AddTimerInLoop(uint64_t deadlineMs, Task callback) {
  AssertInLoopThread();
  const TimerId id = nextTimer_++;
  // The index keeps the multimap iterator, which stays valid while other timers are added or
  // erased; equal deadlines are allowed.
  timerIndex_[id] = timers_.emplace(deadlineMs, Timer{id, std::move(callback)});
  return id;
}

void EventLoop::CancelTimerInLoop(TimerId timer) {
  AssertInLoopThread();
  const auto found = timerIndex_.find(timer);
  if (found == timerIndex_.end()) return;
  timers_.erase(found->second);
  timerIndex_.erase(found);
}

void EventLoop::CallAtTurnEndInLoop(IHandler* handler) {
  AssertInLoopThread();
  turnEnds_.push_back(handler);
}

void EventLoop::ForgetTurnEndInLoop(IHandler* handler) {
  AssertInLoopThread();
  std::erase(turnEnds_, handler);
  // Also a call of the turn ending now that is still to come.
  std::replace(endingTurn_.begin(), endingTurn_.end(), handler, static_cast<IHandler*>(nullptr));
}

void EventLoop::EndTurn() {
  if (turnEnds_.empty()) return;
  // Swapping means a handler that asks again during OnTurnEnd lands in the empty turnEnds_, which
  // makes WaitTimeoutMs return 0; endingTurn_ keeps its capacity after the clear.
  endingTurn_.swap(turnEnds_);
  for (IHandler* handler : endingTurn_) {
    if (handler != nullptr) handler->OnTurnEnd();
  }
  endingTurn_.clear();
}

void EventLoop::AssertInLoopThread() const {
  assert((InLoopThread() || !running_.load()) && "event loop internals run on its thread only");
}

int EventLoop::WaitTimeoutMs() const {
  // Asked for while the last turn was ending: the next turn comes at once.
  if (!turnEnds_.empty()) return 0;
  if (timers_.empty()) return -1;
  const uint64_t now = TickCountMs();
  const uint64_t due = timers_.begin()->first;
  if (due <= now) return 0;
  // For example, due 5000 and now 4200 gives 800 ms; gaps above INT_MAX are clamped so the cast
  // cannot overflow.
  return static_cast<int>(std::min<uint64_t>(due - now, INT_MAX));
}

bool EventLoop::RunTasks() {
  // Most rounds of a busy loop find no task: they skip the lock.
  if (!tasksQueued_.load(std::memory_order_acquire)) return false;
  std::vector<Task> tasks;
  {
    AnnotatedMutex::Guard guard(tasksLock_);
    tasks.swap(tasks_);
    tasksQueued_.store(false, std::memory_order_relaxed);
  }
  // Runs outside the lock, so a task may call Post; such tasks wait for the next round.
  for (Task& task : tasks) task();
  return !tasks.empty();
}

void EventLoop::RunDueTimers() {
  if (timers_.empty()) return;
  const uint64_t now = TickCountMs();
  // Each callback is moved out and its entry erased before it runs, so it may add or cancel
  // timers; cancelling its own id is then ignored.
  while (!timers_.empty() && timers_.begin()->first <= now) {
    const auto first = timers_.begin();
    Task callback = std::move(first->second.callback);
    timerIndex_.erase(first->second.id);
    timers_.erase(first);
    callback();
  }
}

thread_local bool EventLoop::onLoopThread_ = false;

void EventLoop::Run() {
  onLoopThread_ = true;
  loopThread_.store(std::this_thread::get_id());
  epoll_event events[kEventsPerWait];
  while (!stopping_.load()) {
    // On an error such as EINTR, ready is -1 and no events are handed out.
    const int ready = ::epoll_wait(epoll_, events, kEventsPerWait, WaitTimeoutMs());
    if (!unwatched_.empty()) unwatched_.clear();
    for (int i = 0; i < ready; ++i) {
      auto* handler = static_cast<IHandler*>(events[i].data.ptr);
      if (handler == nullptr) {
        uint64_t count = 0;
        // Reading resets the eventfd counter, so the level-triggered wake stops reporting.
        [[maybe_unused]] const ssize_t got = ::read(wake_, &count, sizeof count);
        continue;
      }
      if (!unwatched_.empty() && unwatched_.count(handler) != 0) continue;
      handler->OnEvents(events[i].events);
      // Ends the turn early once enough handlers wait for it.
      if (turnEnds_.size() >= kTurnEndsPerTurn) EndTurn();
    }
    RunTasks();
    RunDueTimers();
    EndTurn();
  }
  // What was posted before the stop still runs: it may be a connection giving back its
  // descriptor or a reference.
  while (RunTasks()) {
    EndTurn();
  }
  // From now on InLoopThread reports false on every thread.
  loopThread_.store(std::thread::id());
}

}  // namespace quorvel
