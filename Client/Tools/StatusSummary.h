#pragma once

#include <nlohmann/json.hpp>

#include <ostream>

namespace quorvel::halvoren::tools {

// The service's figures (its /status.json) as a few lines for a person: health, version
// and uptime, ports, displays and connections, what the directory did since its last
// statistics line, and the process's threads, descriptors, memory and processor time.
// Figures missing from the document show as "?".
class StatusSummary {
 public:
  static void Write(std::ostream& out, const nlohmann::json& status, const std::string& admin);
};

}  // namespace quorvel::halvoren::tools
