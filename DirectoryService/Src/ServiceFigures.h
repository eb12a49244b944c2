#pragma once

#include <cstdint>
#include <string>

#include "DirectoryCounters.h"

namespace quorvel::halvoren::server {

// The service's state at one moment, as the administration listener shows it: gathered by
// AdminContent, written out by MetricsText and StatusPage. Figures that cannot be read
// are -1.
struct ServiceFigures {
  struct Channel {
    uint16_t port = 0;
    uint32_t connections = 0;
    uint64_t bytesReceived = 0;
    uint64_t bytesSent = 0;
    uint64_t keepAliveExpiries = 0;
    uint64_t readsPaused = 0;
  };

  std::string version;
  bool healthy = false;
  std::string healthReason;  // "ok", or why the directory does not serve
  std::string adminAddress;
  double uptimeSeconds = 0;

  uint64_t displays = 0;
  Channel requests;
  Channel callbacks;
  uint64_t requestsWithoutStub = 0;
  uint64_t pairings = 0;
  uint32_t callbackConnections = 0;
  uint32_t callbackPending = 0;
  // Null when there is no directory; counts then read as 0.
  const DirectoryCounters* counters = nullptr;
  // Since the last statistics line of the log.
  uint64_t updatesSinceLine = 0;
  uint64_t enumerationsSinceLine = 0;
  uint64_t purgedSinceLine = 0;

  int64_t residentBytes = -1;
  int64_t virtualBytes = -1;
  double cpuSeconds = -1;
  int64_t openDescriptors = -1;
  int64_t maxDescriptors = -1;
  double startTimeSeconds = -1;
  int64_t threads = -1;
};

}  // namespace quorvel::halvoren::server
