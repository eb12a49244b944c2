#pragma once

#include <cstdint>
#include <string>

#include "RefCount.h"
#include "ServiceStatus.h"
#include "ThreadImpl.h"

namespace quorvel {

// A service: its thread is the service's worker. It runs under systemd (RunAsService) or as an
// ordinary foreground process (RunAsExecutable); either way service controls reach it through
// HandleControl, which turns them into the On* hooks.
class IService : public Thread, public virtual IRefCount {
 public:
  // Runs the service in the calling thread until it stops; true once it has.
  virtual bool RunAsService() = 0;
  // Runs the worker without reporting to a service manager, until the service stops.
  virtual bool RunAsExecutable() = 0;
  // Starts taking controls and reports the service running; false when controls cannot be taken.
  virtual bool BeginService() = 0;
  // Waits, without limit, until the service has stopped (or SignalStop).
  virtual void WaitForStop() = 0;
  virtual std::string GetServiceName() = 0;
  virtual std::string GetDisplayName() = 0;
  virtual std::string GetDescription() = 0;
  // Lets WaitForStop return.
  virtual void SignalStop() = 0;
  // Acts on one service control (SERVICE_CONTROL_*): reports state changes and calls the hook.
  virtual void HandleControl(uint32_t control, uint32_t eventType, void* eventData) = 0;

  // The hooks, called by HandleControl on the thread that delivers controls.
  virtual void OnStop() = 0;
  virtual void OnPause() = 0;
  virtual void OnContinue() = 0;
  virtual void OnInterrogate() = 0;
  virtual void OnShutdown() = 0;
  virtual void OnTimeChange() = 0;
  virtual void OnHardwareProfileChange(uint32_t eventType, void* eventData) = 0;
  virtual void OnPowerEvent(uint32_t eventType) = 0;
  virtual void OnSessionChange(uint32_t eventType, void* eventData) = 0;
  virtual void OnPreShutdown(uint32_t eventType, void* eventData) = 0;
  virtual void OnTriggerEvent(void* eventData) = 0;
  virtual void OnOtherControl(uint32_t eventType, void* eventData) = 0;
};

}  // namespace quorvel
