#pragma once

#include "ServiceStatus.h"

namespace quorvel {

// Where a service's status reports go.
class IServiceStatusReporter {
 public:
  virtual ~IServiceStatusReporter() = default;
  // Tells the service manager the status; true when it was told, or when no manager listens.
  // Callers serialise their reports.
  virtual bool Report(const ServiceStatus& status) = 0;
};

}  // namespace quorvel
