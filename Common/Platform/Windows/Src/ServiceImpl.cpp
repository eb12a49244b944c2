/*
 * Drives a service's life: a ServiceControlThread feeds signals through ServiceControlHandler into
 * HandleControl, which reports state through the reporter and calls the On* hooks. RunAsService
 * (through ServiceMain) and RunAsExecutable block the signals, start the control thread, start the
 * worker, only then accept controls, and wait on stopEvent_. statusLock_ guards status_ and
 * serialises every report.
 */
#include "ServiceImpl.h"

#include <utility>

#include "LogSite.h"
#include "MethodGuard.h"
#include "SystemdStatusReporter.h"

namespace quorvel {
namespace {
constexpr char kLogSource[] = "Common/Platform/Windows/Src/ServiceImpl";
}  // namespace

// The default reporter tells systemd.
ServiceImpl::ServiceImpl() : ServiceImpl(std::make_unique<SystemdStatusReporter>()) {}

ServiceImpl::ServiceImpl(std::unique_ptr<IServiceStatusReporter> reporter) : reporter_(std::move(reporter)) {
  status_.serviceType = SERVICE_WIN32;
  status_.currentState = SERVICE_START_PENDING;
  status_.controlsAccepted = SERVICE_ACCEPT_STOP;
}

// Ending the control thread first means no control arrives while the worker stops.
ServiceImpl::~ServiceImpl() {
  EndService();
  ThreadStop();
}

bool ServiceImpl::RunAsService() {
  QUORVEL_METHOD("quorvel::ServiceImpl::RunAsService");
  return QGUARD([&] {
    // Blocked before any thread starts, so every later thread inherits the mask.
    ServiceControlThread::BlockControlSignals();
    ServiceMain(*this);
    return true;
  });
}

bool ServiceImpl::RunAsExecutable() {
  QUORVEL_METHOD("quorvel::ServiceImpl::RunAsExecutable");
  return QGUARD([&] {
    ServiceControlThread::BlockControlSignals();
    if (!StartControls()) {
      // Without a thread to take them, blocked signals would never arrive: let a stop signal
      // end the process the ordinary way instead.
      ServiceControlThread::UnblockControlSignals();
      QLOG_WARNING("Unable to take service controls; signals keep their default actions");
    }
    // The worker starts even without controls; a stop signal then ends the process by its default
    // action.
    ThreadStart(kInfinite);
    AcceptControls();
    WaitForStop();
    EndService();
    return true;
  });
}

bool ServiceImpl::BeginService() {
  QUORVEL_METHOD("quorvel::ServiceImpl::BeginService");
  return QGUARD([&] {
    {
      std::lock_guard<std::mutex> guard(statusLock_);
      // Starts from a fresh status, dropping any earlier check point and wait hint.
      status_ = ServiceStatus();
      status_.serviceType = SERVICE_WIN32_OWN_PROCESS;
      status_.currentState = SERVICE_START_PENDING;
      status_.controlsAccepted = SERVICE_ACCEPT_ALL_CONTROLS;
    }
    if (!StartControls()) {
      QLOG_SEVERE("Unable to take service controls for %s", GetServiceName().c_str());
      return false;
    }
    // Its result is BeginService's: false makes ServiceMain skip the worker.
    return ReportState(SERVICE_RUNNING);
  });
}

void ServiceImpl::WaitForStop() { stopEvent_.Wait(kInfinite); }

void ServiceImpl::SignalStop() { stopEvent_.Set(); }

void ServiceImpl::HandleControl(uint32_t control, uint32_t eventType, void* eventData) {
  QUORVEL_METHOD("quorvel::ServiceImpl::HandleControl");
  QGUARD([&] {
    QLOG_SPEW(1, "Service control %u", control);
    switch (control) {
      // Stop pending before the hook, stopped after it, then the worker is stopped and stopEvent_
      // set, which releases WaitForStop.
      case SERVICE_CONTROL_STOP:
        ReportState(SERVICE_STOP_PENDING);
        OnStop();
        ReportState(SERVICE_STOPPED);
        StopWorker();
        break;
      case SERVICE_CONTROL_PAUSE:
        OnPause();
        ReportState(SERVICE_PAUSED);
        break;
      case SERVICE_CONTROL_CONTINUE:
        OnContinue();
        ReportState(SERVICE_RUNNING);
        break;
      case SERVICE_CONTROL_INTERROGATE: OnInterrogate(); break;
      // A shutdown stops the worker without reporting a state.
      case SERVICE_CONTROL_SHUTDOWN:
        OnShutdown();
        StopWorker();
        break;
      case SERVICE_CONTROL_HARDWAREPROFILECHANGE: OnHardwareProfileChange(eventType, eventData); break;
      case SERVICE_CONTROL_POWEREVENT: OnPowerEvent(eventType); break;
      case SERVICE_CONTROL_SESSIONCHANGE: OnSessionChange(eventType, eventData); break;
      case SERVICE_CONTROL_PRESHUTDOWN: OnPreShutdown(eventType, eventData); break;
      case SERVICE_CONTROL_TIMECHANGE: OnTimeChange(); break;
      case SERVICE_CONTROL_TRIGGEREVENT: OnTriggerEvent(eventData); break;
      default: OnOtherControl(eventType, eventData); break;
    }
  });
}

void ServiceImpl::AcceptControls() {
  if (controls_) controls_->Accept();
}

void ServiceImpl::EndService() { controls_.reset(); }

ServiceStatus ServiceImpl::Status() const {
  std::lock_guard<std::mutex> guard(statusLock_);
  return status_;
}

bool ServiceImpl::ThreadExit() {
  stopEvent_.Set();
  return true;
}

// The report happens under the lock, which serialises reports as the reporter requires.
bool ServiceImpl::ReportState(uint32_t state) {
  std::lock_guard<std::mutex> guard(statusLock_);
  status_.currentState = state;
  if (state == SERVICE_RUNNING) {
    status_.checkPoint = 0;
    status_.waitHint = 0;
  }
  return reporter_->Report(status_);
}

bool ServiceImpl::StartControls() {
  // A second call keeps the running control thread.
  if (controls_) return true;
  // The context is the IService pointer, the same type ServiceControlHandler casts it back to.
  auto controls = std::make_unique<ServiceControlThread>(&ServiceControlHandler, static_cast<IService*>(this));
  controls->ThreadStart(kInfinite);
  // A thread that failed to start is discarded, leaving controls_ empty.
  if (!controls->IsRunning()) return false;
  controls_ = std::move(controls);
  return true;
}

void ServiceImpl::StopWorker() {
  ThreadStop();
  // The worker's exit sets the event; setting it here too ends the wait when the worker
  // never ran (it could not start, or its initialisation failed), so a stop always completes.
  stopEvent_.Set();
}

void ServiceMain(ServiceImpl& service) {
  // Share takes a reference of its own, keeping the service alive until ServiceMain returns.
  const RefPtr<ServiceImpl> held = RefPtr<ServiceImpl>::Share(&service);
  if (held->BeginService()) {
    held->ThreadStart(kInfinite);
    held->AcceptControls();
    held->WaitForStop();
  }
  // Runs even when BeginService failed, to end a control thread it may have started.
  held->EndService();
}

uint32_t ServiceControlHandler(uint32_t control, uint32_t eventType, void* eventData, void* context) {
  // A null context is ignored; the handler answers 0 in every case.
  if (context == nullptr) return 0;
  try {
    static_cast<IService*>(context)->HandleControl(control, eventType, eventData);
  } catch (...) {
    // Already in the crash log by the method guard; the control thread carries on.
  }
  return 0;
}

}  // namespace quorvel
