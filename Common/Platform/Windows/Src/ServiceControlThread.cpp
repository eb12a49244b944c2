/*
 * Runs a thread that reads the blocked control signals from a signalfd and hands each, as a
 * service control, to the handler. ThreadInit blocks the signals and opens the signalfd,
 * ThreadFunc polls it together with an eventfd, and ThreadExit closes it. ThreadSignal and Accept
 * write the eventfd, so a stop or the start of accepting ends a poll that has no time limit.
 */
#include "ServiceControlThread.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "LogSite.h"
#include "ServiceStatus.h"

namespace quorvel {
namespace {

constexpr char kLogSource[] = "Common/Platform/Windows/Src/ServiceControlThread";

struct SignalControl {
  int signal;
  uint32_t control;
};

// The one table behind both the signal mask and the lookup, so a signal added here is blocked,
// read and mapped alike.
constexpr SignalControl kSignalControls[] = {
    {SIGTERM, SERVICE_CONTROL_STOP},     {SIGINT, SERVICE_CONTROL_STOP},
    {SIGUSR1, SERVICE_CONTROL_PAUSE},    {SIGUSR2, SERVICE_CONTROL_CONTINUE},
    {SIGHUP, SERVICE_CONTROL_PARAMCHANGE}, {SIGPWR, SERVICE_CONTROL_POWEREVENT},
};

// Blocking, unblocking and the signalfd all use this set, so they always cover the same signals.
sigset_t ControlSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const SignalControl& entry : kSignalControls) sigaddset(&signals, entry.signal);
  return signals;
}

}  // namespace

// If eventfd fails, wake_ stays negative: ThreadInit then refuses to start, and ThreadSignal and
// the destructor skip the descriptor.
ServiceControlThread::ServiceControlThread(Handler handler, void* context)
    : handler_(handler), context_(context), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ServiceControlThread::~ServiceControlThread() {
  // The thread is stopped before wake_ is closed, since that thread may still be polling it.
  ThreadStop();
  if (wake_ >= 0) ::close(wake_);
}

void ServiceControlThread::ThreadSignal() {
  Thread::ThreadSignal();
  // Adding 1 to the counter keeps the descriptor readable until the control thread reads it.
  if (wake_ >= 0) ::eventfd_write(wake_, 1);
}

void ServiceControlThread::Accept() {
  // Stored before the wake-up, so the woken thread finds accepting_ already true.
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
  // The signals stay pending for the signalfd only while they are blocked here too.
  if (wake_ < 0 || !BlockControlSignals()) return false;
  const sigset_t signals = ControlSignals();
  // Passing -1 opens a new descriptor; non-blocking so a read never hangs when nothing is pending.
  signals_ = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  return signals_ >= 0;
}

bool ServiceControlThread::ThreadExit() {
  ::close(signals_);
  signals_ = -1;
  return true;
}

bool ServiceControlThread::ThreadFunc() {
  // Until Accept, sleep on the wake event; Accept and ThreadStop both wake it.
  if (!accepting_.load()) return false;
  pollfd waits[] = {{signals_, POLLIN, 0}, {wake_, POLLIN, 0}};
  if (::poll(waits, 2, -1) <= 0) return true;  // interrupted: the loop looks for a stop, then waits again
  // The wake event wins when both are ready; a pending signal stays in the signalfd and is read on
  // a later pass.
  if ((waits[1].revents & POLLIN) != 0) {
    // Woken (a stop, or Accept): the loop looks for a stop before the next wait.
    eventfd_t wakeUps = 0;
    ::eventfd_read(wake_, &wakeUps);
    return true;
  }
  if ((waits[0].revents & POLLIN) != 0) TakeSignal();
  return true;
}

void ServiceControlThread::TakeSignal() {
  signalfd_siginfo info{};
  // Anything but one whole record (none pending, or an error) takes no signal.
  if (::read(signals_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return;
  const int signal = static_cast<int>(info.ssi_signo);
  uint32_t control = 0;
  if (ControlForSignal(signal, control)) {
    QUORVEL_METHOD("quorvel::ServiceControlThread::TakeSignal");
    QLOG_SPEW(1, "Signal %d from process %d: service control %u", signal, static_cast<int>(info.ssi_pid), control);
    handler_(control, 0, nullptr, context_);
  }
}

}  // namespace quorvel
