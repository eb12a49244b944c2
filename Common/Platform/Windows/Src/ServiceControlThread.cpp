#include "ServiceControlThread.h"

#include <pthread.h>

#include <ctime>

#include "LogSite.h"
#include "ServiceStatus.h"

namespace quorvel {
namespace {

constexpr char kLogSource[] = "Common/Platform/Windows/Src/ServiceControlThread";

// How long one wait for a signal lasts, and so the longest a stop of this thread waits.
constexpr long kWaitSliceNs = 100L * 1000 * 1000;

struct SignalControl {
  int signal;
  uint32_t control;
};

constexpr SignalControl kSignalControls[] = {
    {SIGTERM, SERVICE_CONTROL_STOP},     {SIGINT, SERVICE_CONTROL_STOP},
    {SIGUSR1, SERVICE_CONTROL_PAUSE},    {SIGUSR2, SERVICE_CONTROL_CONTINUE},
    {SIGHUP, SERVICE_CONTROL_PARAMCHANGE}, {SIGPWR, SERVICE_CONTROL_POWEREVENT},
};

sigset_t ControlSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const SignalControl& entry : kSignalControls) sigaddset(&signals, entry.signal);
  return signals;
}

}  // namespace

ServiceControlThread::ServiceControlThread(Handler handler, void* context)
    : handler_(handler), context_(context) {}

ServiceControlThread::~ServiceControlThread() { ThreadStop(); }

void ServiceControlThread::Accept() {
  accepting_.store(true);
  ThreadSignal();
}

bool ServiceControlThread::BlockControlSignals() {
  const sigset_t signals = ControlSignals();
  return ::pthread_sigmask(SIG_BLOCK, &signals, nullptr) == 0;
}

bool ServiceControlThread::UnblockControlSignals() {
  const sigset_t signals = ControlSignals();
  return ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr) == 0;
}

bool ServiceControlThread::ControlForSignal(int signal, uint32_t& control) {
  for (const SignalControl& entry : kSignalControls) {
    if (entry.signal == signal) {
      control = entry.control;
      return true;
    }
  }
  return false;
}

bool ServiceControlThread::ThreadInit() {
  // Taking the signals with sigtimedwait is only reliable while they are blocked here too.
  return BlockControlSignals();
}

bool ServiceControlThread::ThreadFunc() {
  // Until Accept, sleep on the wake event; Accept and ThreadStop both wake it.
  if (!accepting_.load()) return false;
  const sigset_t signals = ControlSignals();
  const timespec slice{0, kWaitSliceNs};
  siginfo_t info{};
  const int signal = ::sigtimedwait(&signals, &info, &slice);
  uint32_t control = 0;
  if (signal > 0 && ControlForSignal(signal, control)) {
    QUORVEL_METHOD("quorvel::ServiceControlThread::ThreadFunc");
    QLOG_SPEW(1, "Signal %d from process %d: service control %u", signal, static_cast<int>(info.si_pid), control);
    handler_(control, 0, nullptr, context_);
  }
  return true;
}

}  // namespace quorvel
