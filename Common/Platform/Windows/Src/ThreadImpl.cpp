/*
 * Runs a derived class's ThreadFunc in a loop on its own std::thread, and coordinates start, wake
 * and stop through three events and two atomic flags. ThreadStart resets the events, marks the
 * object running, creates the thread on Run and waits on startedEvent_. Run calls ThreadInit and
 * sets startedEvent_; only if ThreadInit succeeded does it go on to Loop and ThreadExit, and it
 * sets exitedEvent_ last. A stop sets stopRequested_ and the wake event, waits up to stopTimeout_
 * for exitedEvent_, and then joins however long that takes.
 */
#include "ThreadImpl.h"

#include <chrono>
#include <system_error>

#include "LogSite.h"

namespace quorvel {
namespace {
constexpr char kLogSource[] = "Common/Platform/Windows/Src/ThreadImpl";
}  // namespace

Thread::Thread(uint32_t stopTimeoutMs) : stopTimeout_(stopTimeoutMs) {}

Thread::~Thread() { StopAndJoin(); }

void Thread::ThreadStart(uint32_t timeoutMs) {
  if (running_.load()) return;
  stopRequested_.store(false);
  wakeEvent_.Reset();
  startedEvent_.Reset();
  // Resetting here keeps events from the previous run, exitedEvent_ above all, from satisfying
  // this run's waits.
  exitedEvent_.Reset();
  // Marked running before the thread exists, so that a ThreadSignal made while the new
  // thread is already in its first ThreadFunc is not lost.
  running_.store(true);
  try {
    std::lock_guard<std::mutex> guard(handleLock_);
    handle_ = std::thread(&Thread::Run, this);
  } catch (const std::system_error&) {
    running_.store(false);
    QUORVEL_METHOD("quorvel::Thread::ThreadStart");
    QLOG_SEVERE("Unable to create thread");
    return;
  }
  // Run sets startedEvent_ even when ThreadInit fails, so a kInfinite wait still returns.
  startedEvent_.Wait(timeoutMs);
}

void Thread::ThreadStop() {
  if (!running_.load()) return;
  stopRequested_.store(true);
  ThreadSignal();
  StopAndJoin();
}

void Thread::StopAndJoin() {
  if (!running_.load()) return;
  stopRequested_.store(true);
  wakeEvent_.Set();
  const uint32_t timeout = stopTimeout_.load();
  // A false result only means the timeout passed; the join below still blocks until the thread
  // ends.
  if (!exitedEvent_.Wait(timeout)) {
    QUORVEL_METHOD("quorvel::Thread::ThreadStop");
    QLOG_WARNING("Thread did not stop within %u ms; waiting for it to end", timeout);
  }
  {
    // Waits for a ThreadStart still storing the handle of the thread that just ended.
    std::lock_guard<std::mutex> guard(handleLock_);
    if (handle_.joinable()) handle_.join();
  }
  running_.store(false);
}

void Thread::ThreadSignal() {
  if (running_.load()) wakeEvent_.Set();
}

bool Thread::SetPriority(int /*priority*/) { return running_.load(); }

bool Thread::IsRunning() const { return running_.load(); }

void Thread::Run() {
  const bool initialized = ThreadInit();
  startedEvent_.Set();
  if (initialized) {
    Loop();
    ThreadExit();
  }
  exitedEvent_.Set();
}

void Thread::Loop() {
  while (!stopRequested_.load()) {
    bool again;
    {
      // Derived code can take runMutex_ through RunMutex to keep the loop body from running
      // meanwhile.
      std::lock_guard<std::recursive_mutex> guard(runMutex_);
      again = ThreadFunc();
    }
    // After a true answer the next call comes at once, so a signal that arrived during this call
    // is dropped.
    if (again && !stopRequested_.load()) {
      wakeEvent_.Reset();
    } else {
      wakeEvent_.Wait();
    }
  }
}

void SleepMs(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace quorvel
