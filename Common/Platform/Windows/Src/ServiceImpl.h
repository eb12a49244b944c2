#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Event.h"
#include "IService.h"
#include "IServiceStatusReporter.h"
#include "RefCount.h"
#include "ServiceControlThread.h"
#include "ServiceStatus.h"

namespace quorvel {

// The service framework on systemd. The concrete service derives from it, supplies its names
// and its worker's ThreadFunc, and overrides the hooks it needs (all do nothing here). Its
// destructor must call EndService() and ThreadStop() before its own members go, so that
// neither the control thread nor the worker calls into a half-destroyed object.
//
// Controls arrive as signals (see ServiceControlThread) and are handled on the control thread:
//
//   stop        report stop-pending; OnStop; report stopped; stop the worker
//   pause       OnPause; report paused (the worker keeps running)
//   continue    OnContinue; report running
//   interrogate OnInterrogate; no report
//   shutdown    OnShutdown; stop the worker; no report
//   11 to 16    OnHardwareProfileChange, OnPowerEvent, OnSessionChange, OnPreShutdown,
//               OnTimeChange, OnTriggerEvent
//   any other   OnOtherControl
//
// Reports go to systemd through sd_notify (SystemdStatusReporter). A stopped worker sets the
// stop event, which ends RunAsService and RunAsExecutable.
//
// Thread-safety: RunAsService, RunAsExecutable, BeginService, AcceptControls and EndService
// belong to the one thread that runs the service; HandleControl runs on the control thread;
// Status, SignalStop and WaitForStop may be called from any thread.
class ServiceImpl : public IService, public IRefCountImpl {
 public:
  // Threads that exist before RunAsService or RunAsExecutable keep the signals' default
  // actions, so both are meant to be called before the process starts any other thread.
  //
  // Blocks the control signals in the calling thread, then runs ServiceMain for this service:
  // returns when the service has stopped. systemd starts the process directly, so the service
  // runs in the foreground of the calling process. Always true.
  bool RunAsService() override;
  // Blocks the control signals, starts the worker and waits until the service stops; a stop
  // signal (SIGTERM, or Ctrl-C's SIGINT) ends it as a stop control does. Always true.
  bool RunAsExecutable() override;
  bool BeginService() override;
  void WaitForStop() override;
  void SignalStop() override;
  void HandleControl(uint32_t control, uint32_t eventType, void* eventData) override;

  void OnStop() override {}
  void OnPause() override {}
  void OnContinue() override {}
  void OnInterrogate() override {}
  void OnShutdown() override {}
  void OnTimeChange() override {}
  void OnHardwareProfileChange(uint32_t /*eventType*/, void* /*eventData*/) override {}
  void OnPowerEvent(uint32_t /*eventType*/) override {}
  void OnSessionChange(uint32_t /*eventType*/, void* /*eventData*/) override {}
  void OnPreShutdown(uint32_t /*eventType*/, void* /*eventData*/) override {}
  void OnTriggerEvent(void* /*eventData*/) override {}
  void OnOtherControl(uint32_t /*eventType*/, void* /*eventData*/) override {}

  // Lets the control thread started by BeginService hand over controls. Until then signals
  // wait, so that no control runs before the worker has started.
  void AcceptControls();
  // Stops taking controls (waits for one in progress); the control signals stay blocked.
  void EndService();

  ServiceStatus Status() const;

 protected:
  ServiceImpl();
  // Reports go to the given reporter instead of systemd.
  explicit ServiceImpl(std::unique_ptr<IServiceStatusReporter> reporter);
  ~ServiceImpl() override;

  // The worker has ended: lets WaitForStop return.
  bool ThreadExit() override;

 private:
  // Sets the current state and reports the whole status.
  bool ReportState(uint32_t state);
  // Starts the control thread (if not yet); false when it cannot run.
  bool StartControls();
  // The worker has stopped, or never ran: nothing is left to wait for.
  void StopWorker();

  Event stopEvent_{true, false};
  mutable std::mutex statusLock_;
  ServiceStatus status_;                                     // guarded by statusLock_
  const std::unique_ptr<IServiceStatusReporter> reporter_;  // used under statusLock_
  std::unique_ptr<ServiceControlThread> controls_;           // the controlling thread's
};

// Runs a service to its end: BeginService; if that succeeds, starts the worker, accepts
// controls and waits for the stop; then stops taking controls. Holds a reference of its own to
// the service meanwhile.
void ServiceMain(ServiceImpl& service);

// Hands one control to the service given as context (an IService*), if there is one. Always 0.
uint32_t ServiceControlHandler(uint32_t control, uint32_t eventType, void* eventData, void* context);

}  // namespace quorvel
