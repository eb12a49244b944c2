#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "AnnotatedMutex.h"

namespace quorvel {

// One thread that waits on an epoll set and runs, on that thread alone, the handlers of the
// descriptors watched by it, the tasks handed to it by other threads and its timers. Many
// connections share one loop, so nothing run on it may wait for a peer.
//
// Thread ownership: the ...InLoop operations run on the loop thread only (checked in debug
// builds); other threads hand work over with Post, which queues the task and wakes the
// loop through an eventfd. Tasks run in the order posted, after the descriptor events of
// the wait that preceded them. Timers run by deadline (TickCountMs); nothing wakes the loop
// while no descriptor is ready, no task is queued and no timer is due.
//
// Turns: one wait's descriptor events, then the tasks, then the due timers make a turn. A
// handler may ask to hear of the turn's end (CallAtTurnEndInLoop), to finish then what many
// of its events began: a connection sends the replies of one turn together, which wakes a
// peer waiting for them once rather than once per reply. So that no handler waits long
// for that, the turn also ends early once kTurnEndsPerTurn handlers have asked. A handler
// that asks while the turn is ending is called at the end of the next turn, which then
// follows at once, without waiting for an event.
//
// Lifetime: Start creates the epoll set, the wake-up descriptor and the thread; Stop runs
// every task still queued, ends the thread and closes both descriptors (it must not be
// called on the loop thread). Handlers still watched at Stop are simply no longer called;
// their owners close their descriptors.
class EventLoop {
 public:
  // Receives the events of one watched descriptor. Not counted: whoever watches a
  // descriptor unwatches it before its handler goes.
  class IHandler {
   public:
    // The epoll event bits reported for the descriptor.
    virtual void OnEvents(uint32_t events) = 0;
    // The end of a turn in which the handler called CallAtTurnEndInLoop; once per call.
    virtual void OnTurnEnd() {}

   protected:
    virtual ~IHandler() = default;
  };

  using Task = std::function<void()>;
  using TimerId = uint64_t;

  // Handlers that asked for the turn's end after which it ends early.
  static constexpr size_t kTurnEndsPerTurn = 32;

  EventLoop() = default;
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // False when the loop could not be set up (nothing left behind).
  bool Start();
  void Stop();

  // Any thread. Runs the task on the loop thread; false (task not run, dropped) when the
  // loop is not running.
  bool Post(Task task);
  bool InLoopThread() const { return std::this_thread::get_id() == loopThread_.load(); }
  // Whether the calling thread is some loop's thread: a caller there must not wait for
  // anything a loop has to do.
  static bool OnAnyLoopThread() { return onLoopThread_; }
  // Whether a posted task waits for the loop to take it. Tests hold the loop in a handler
  // until another thread's task is queued, so that it runs in a known place in the turn.
  bool HasQueuedTasksForTesting() const { return tasksQueued_.load(std::memory_order_acquire); }

  // Watches the descriptor for the events (epoll bits; EPOLLET makes it edge-triggered).
  bool WatchInLoop(int descriptor, uint32_t events, IHandler* handler);
  bool ModifyInLoop(int descriptor, uint32_t events, IHandler* handler);
  // The same from another thread, which must keep the watch from being changed or removed on
  // the loop meanwhile (LoopChannel does). A change makes epoll look at the descriptor again.
  bool ModifyFromOtherThread(int descriptor, uint32_t events, IHandler* handler);
  // After this the handler hears nothing more of the descriptor, not even the events
  // already collected by the wait in progress.
  void UnwatchInLoop(int descriptor, IHandler* handler);

  // Runs the callback once, on the loop thread, when TickCountMs reaches the deadline.
  TimerId AddTimerInLoop(uint64_t deadlineMs, Task callback);
  // A timer that already ran or was cancelled is ignored.
  void CancelTimerInLoop(TimerId timer);

  // Calls the handler's OnTurnEnd at the end of this turn (once per call).
  void CallAtTurnEndInLoop(IHandler* handler);
  // Takes back every such call of the handler not yet made: it is going away.
  void ForgetTurnEndInLoop(IHandler* handler);

 private:
  struct Timer {
    TimerId id;
    Task callback;
  };

  void Run();
  void Wake();
  // Swaps the queued tasks out under the lock and runs them outside it. True when any ran.
  bool RunTasks();
  void RunDueTimers();
  void EndTurn();
  // Milliseconds until the next timer is due; -1 without timers.
  int WaitTimeoutMs() const;
  void AssertInLoopThread() const;

  static thread_local bool onLoopThread_;

  int epoll_ = -1;
  int wake_ = -1;
  std::thread thread_;
  std::atomic<std::thread::id> loopThread_{};
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};

  AnnotatedMutex tasksLock_;
  std::vector<Task> tasks_ GUARDED_BY(tasksLock_);
  std::atomic<bool> tasksQueued_{false};  // set with a task queued, cleared as they are taken

  // Loop thread only.
  std::multimap<uint64_t, Timer> timers_;
  std::map<TimerId, std::multimap<uint64_t, Timer>::iterator> timerIndex_;
  TimerId nextTimer_ = 1;
  // Handlers unwatched while the events of one wait are being handed out.
  std::unordered_set<IHandler*> unwatched_;
  // Handlers to call at the end of this turn; and those being called (kept for their room).
  std::vector<IHandler*> turnEnds_;
  std::vector<IHandler*> endingTurn_;
};

}  // namespace quorvel
