#pragma once

#include <string>

#include "ServiceFigures.h"

namespace quorvel::halvoren::server {

// The service's figures in Prometheus's text exposition format 0.0.4: each family with its
// HELP and TYPE lines, counters ending in _total, sizes in bytes and times in seconds. A
// family has a fixed set of series, never one per display or connection, so the text's
// size does not depend on the table's. Figures that cannot be read are left out.
//
// Thread-safety: stateless.
class MetricsText {
 public:
  static constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

  static std::string Build(const ServiceFigures& figures);
};

}  // namespace quorvel::halvoren::server
