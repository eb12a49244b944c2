#pragma once

#include <cstdint>
#include <string>

#include "Uuid.h"

namespace quorvel::halvoren::server {

// One display that has announced itself.
struct DisplayEntry {
  UUID id;
  std::string secondaryName;
  std::string primaryName;  // the name shown in log lines
  uint32_t address = 0;     // IPv4 address exactly as the request carried it
  uint16_t port = 0;
  uint32_t tag = 1;         // 1 when the request does not carry it
  std::string extension;    // sent to clients only in extended enumerations
  uint64_t lastUpdateTime = 0;  // ms since 1970-01-01 UTC
};

}  // namespace quorvel::halvoren::server
