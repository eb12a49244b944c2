#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>

#include "ThreadImpl.h"

namespace quorvel {

// Turns the process's control signals into service controls, on a thread of its own (never in
// a signal handler):
//
//   SIGTERM, SIGINT   SERVICE_CONTROL_STOP
//   SIGUSR1           SERVICE_CONTROL_PAUSE
//   SIGUSR2           SERVICE_CONTROL_CONTINUE
//   SIGHUP            SERVICE_CONTROL_PARAMCHANGE
//   SIGPWR            SERVICE_CONTROL_POWEREVENT
//
// The signals must be blocked in every thread of the process (BlockControlSignals before any
// other thread starts) so that the kernel keeps them pending for this thread to take. Controls
// are handed to the handler one at a time, in the order the thread takes them; signals that
// arrive before Accept wait, pending, until then. The thread waits for signals without a time
// limit; a stop wakes it at once, so the process can end as soon as its stop hook returns.
//
// ThreadStart, Accept, ThreadStop and destruction belong to one controlling thread.
class ServiceControlThread : public Thread {
 public:
  using Handler = uint32_t (*)(uint32_t control, uint32_t eventType, void* eventData, void* context);

  // The handler is called with eventType 0, eventData null and the context.
  ServiceControlThread(Handler handler, void* context);
  ~ServiceControlThread() override;

  // Starts handing signals to the handler.
  void Accept();
  // Also wakes the thread from its wait for signals, so that a stop (which signals the
  // thread) ends that wait at once.
  void ThreadSignal() override;

  // Blocks the control signals in the calling thread; threads it starts later inherit that.
  static bool BlockControlSignals();
  // Gives the control signals their default actions again in the calling thread.
  static bool UnblockControlSignals();
  // The control a signal stands for; false for a signal that is not a control.
  static bool ControlForSignal(int signal, uint32_t& control);

 protected:
  bool ThreadInit() override;
  bool ThreadFunc() override;
  bool ThreadExit() override;

 private:
  // Control thread only: the next control signal, handed to the handler.
  void TakeSignal();

  const Handler handler_;
  void* const context_;
  std::atomic<bool> accepting_{false};
  // Written by ThreadSignal, read by the control thread: ends its wait for signals.
  const int wake_;
  // The control thread's descriptor for its blocked control signals (signalfd), while it runs.
  int signals_ = -1;
};

}  // namespace quorvel
