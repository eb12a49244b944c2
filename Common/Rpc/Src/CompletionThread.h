#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace quorvel {

// One thread for the work that must not run on an event loop and has no thread of its own:
// the completions of calls that ended without an answer (a time-out, a closed connection, a
// call that could not be sent) and timers (an enumeration's deadline). A process has one
// (Acquire), shared by every remote-call object and client in it, so that however many
// clients a program holds, their time-outs cost one thread.
//
// Tasks run one at a time, in the order posted; a timer's task runs once its time has come,
// in the order of their times. A task must not wait for something that only another task
// can bring about.
//
// Thread-safety: every method may be called from any thread, tasks included. No lock of this
// object is held while a task runs.
// Lifetime: the thread stops when the last holder lets the object go. If that happens on
// the thread itself (a task dropped the last reference), the thread finishes that task and
// ends on its own, touching nothing of the object afterwards, and the process's exit joins
// it (OrphanThreads).
class CompletionThread {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  // Names a timer for Cancel.
  struct Timer {
    Clock::time_point when;
    uint64_t sequence = 0;
    bool operator<(const Timer& other) const {
      return std::pair(when, sequence) < std::pair(other.when, other.sequence);
    }
  };

  // The process's thread: started by the first Acquire, stopped once the last holder lets it
  // go. Null when no thread could be started.
  static std::shared_ptr<CompletionThread> Acquire();

  CompletionThread();
  ~CompletionThread();
  CompletionThread(const CompletionThread&) = delete;
  CompletionThread& operator=(const CompletionThread&) = delete;

  // Runs the task on the thread, after those posted before it.
  void Post(Task task);
  // Runs the task on the thread once `when` has come.
  Timer At(Clock::time_point when, Task task);
  // Removes the timer if its task has not begun, and hands that task back unrun (empty when
  // it has run, is running, or was never set), for the caller to let go where that is safe:
  // it may hold the last reference to something.
  Task Cancel(const Timer& timer);

  // True on this object's thread.
  bool OnThisThread() const { return std::this_thread::get_id() == threadId_; }

 private:
  // What the thread and the handle share; the thread keeps it alive for as long as it runs.
  struct State {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Task> posted;
    std::map<Timer, Task> timers;
    uint64_t nextSequence = 0;
    bool stopping = false;
    std::atomic<bool> ended{false};  // the thread's last step
  };

  static void Run(const std::shared_ptr<State>& state);
  // Under the state's lock: the next task due now, if any.
  static bool TakeDue(State& state, Task& task);

  std::shared_ptr<State> state_;
  std::thread thread_;
  std::thread::id threadId_;
};

}  // namespace quorvel
