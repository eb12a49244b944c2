#pragma once

#include <string>

#include "IServiceStatusReporter.h"

namespace quorvel {

// Reports service states to systemd with sd_notify, when systemd gave the process a
// notification socket ($NOTIFY_SOCKET, set for Type=notify units); without one every report
// succeeds without effect.
//
//   running (first time)   READY=1 and STATUS=Running
//   running (again)        STATUS=Running
//   stop pending           STOPPING=1 and STATUS=Stopping
//   stopped                STATUS=Stopped
//   paused                 STATUS=Paused
//   start/pause/continue pending  STATUS=Starting / Pausing / Continuing
//
// Not thread-safe: callers serialise their reports.
class SystemdStatusReporter : public IServiceStatusReporter {
 public:
  bool Report(const ServiceStatus& status) override;

  // The notification for a state; empty for a value that is not a state.
  std::string MessageFor(uint32_t state) const;

 private:
  bool readySent_ = false;
};

}  // namespace quorvel
