/*
 * Turns a service state into an sd_notify message and sends it. READY=1 goes with the running
 * status until one such message has actually reached a socket.
 */
#include "SystemdStatusReporter.h"

#include <systemd/sd-daemon.h>

namespace quorvel {

std::string SystemdStatusReporter::MessageFor(uint32_t state) const {
  switch (state) {
    case SERVICE_RUNNING: return readySent_ ? "STATUS=Running" : "READY=1\nSTATUS=Running";
    case SERVICE_STOP_PENDING: return "STOPPING=1\nSTATUS=Stopping";
    case SERVICE_STOPPED: return "STATUS=Stopped";
    case SERVICE_PAUSED: return "STATUS=Paused";
    case SERVICE_START_PENDING: return "STATUS=Starting";
    case SERVICE_PAUSE_PENDING: return "STATUS=Pausing";
    case SERVICE_CONTINUE_PENDING: return "STATUS=Continuing";
    default: return {};
  }
}

bool SystemdStatusReporter::Report(const ServiceStatus& status) {
  const std::string message = MessageFor(status.currentState);
  if (message.empty()) return false;
  // 0: no notification socket, so nobody to tell; negative: the socket refused the message.
  const int sent = ::sd_notify(0, message.c_str());
  // sd_notify returns 0 when there is no socket, so a running report then leaves readySent_ false
  // and the next one still carries READY=1.
  if (sent > 0 && status.currentState == SERVICE_RUNNING) readySent_ = true;
  return sent >= 0;
}

}  // namespace quorvel
