#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "Event.h"
#include "Result.h"

namespace quorvel {

// A long-running activity: ThreadFunc is called again at once while it returns true, and
// the thread sleeps on its wake event while it returns false.
class IThread {
 public:
  virtual ~IThread() = default;
  // Starts the thread and waits up to timeoutMs for it to signal that it started.
  virtual void ThreadStart(uint32_t timeoutMs = kInfinite) = 0;
  // Asks the loop to end, wakes it and waits for it.
  virtual void ThreadStop() = 0;
  virtual void ThreadSignal() = 0;
  virtual bool SetPriority(int priority) = 0;
  virtual bool IsRunning() const = 0;

 protected:
  virtual bool ThreadFunc() = 0;
  virtual bool ThreadInit() = 0;
  virtual bool ThreadExit() = 0;
};

// The thread base of every long-running activity.
//
// ThreadStart, ThreadStop and the destructor are meant for one controlling thread;
// ThreadSignal and IsRunning may be called from any thread. Threads are never killed:
// a stop waits for the loop body in progress to return, so every ThreadFunc must keep its
// blocking waits short or make them interruptible from ThreadSignal. A thread that has not
// ended within stopTimeout is reported, then waited for until it does.
class Thread : public IThread {
 public:
  explicit Thread(uint32_t stopTimeoutMs = kInfinite);
  ~Thread() override;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  void ThreadStart(uint32_t timeoutMs = kInfinite) override;
  void ThreadStop() override;
  void ThreadSignal() override;
  // Thread priorities need privileges on Linux; the request is accepted and ignored.
  bool SetPriority(int priority) override;
  bool IsRunning() const override;

  void SetStopTimeout(uint32_t stopTimeoutMs) { stopTimeout_.store(stopTimeoutMs); }
  uint32_t StopTimeout() const { return stopTimeout_.load(); }

 protected:
  bool ThreadFunc() override { return false; }
  bool ThreadInit() override { return true; }
  bool ThreadExit() override { return true; }

  bool StopRequested() const { return stopRequested_.load(); }
  // For ThreadFunc: waits at most timeout for ThreadSignal (or a stop); true when woken.
  // The signal is left set for the loop, which must still see a stop.
  bool WaitForSignal(std::chrono::microseconds timeout) {
    if (!wakeEvent_.WaitFor(timeout)) return false;
    wakeEvent_.Set();
    return true;
  }
  // Held by the thread for the duration of each ThreadFunc call.
  std::recursive_mutex& RunMutex() { return runMutex_; }

 private:
  void Run();
  void Loop();
  // Ends the running thread without calling any derived override (safe from destructors).
  void StopAndJoin();

  // A stop may come from another thread while ThreadStart is still storing the handle.
  std::mutex handleLock_;
  std::thread handle_;
  std::atomic<bool> running_{false};
  std::recursive_mutex runMutex_;
  Event wakeEvent_;
  Event startedEvent_;
  Event exitedEvent_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<uint32_t> stopTimeout_;
};

// Sleeps the calling thread.
void SleepMs(uint32_t milliseconds);

}  // namespace quorvel
