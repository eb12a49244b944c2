/*
 * Formats the service's JSON status as five lines of text on out. For each figure, Write calls one
 * of three helpers. Figure walks a path of keys and prints the value, Uptime turns uptimeSeconds
 * into two units, and Mebibytes converts process.residentBytes. Each gives "?" when its value is
 * missing or of the wrong kind, so a partial document still prints every line.
 */
#include "StatusSummary.h"

#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>

namespace quorvel::halvoren::tools {
namespace {

using nlohmann::json;

// The value at the path of keys as text, or "?".
std::string Figure(const json& document, std::initializer_list<const char*> path) {
  const json* at = &document;
  for (const char* key : path) {
    // A missing key anywhere along the path, or a step into a value that is not an object, ends
    // the walk with "?".
    if (!at->is_object() || !at->contains(key)) return "?";
    at = &(*at)[key];
  }
  // Strings print without JSON quotes and floats print with one decimal, so 2.345 gives "2.3".
  // Integers, booleans, null, arrays and objects print as compact JSON.
  if (at->is_string()) return at->get<std::string>();
  if (at->is_number_float()) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << at->get<double>();
    return text.str();
  }
  return at->dump();
}

std::string Uptime(const json& document) {
  const json* seconds = document.contains("uptimeSeconds") ? &document["uptimeSeconds"] : nullptr;
  if (seconds == nullptr || !seconds->is_number()) return "?";
  // Fractions are dropped before the units are picked. Example: 3725 s gives "1 h 2 min", and
  // 90061 s gives "1 d 1 h".
  const auto total = static_cast<uint64_t>(seconds->get<double>());
  if (total < 60) return std::to_string(total) + " s";
  if (total < 3600) return std::to_string(total / 60) + " min " + std::to_string(total % 60) + " s";
  if (total < 86400) return std::to_string(total / 3600) + " h " + std::to_string(total / 60 % 60) + " min";
  return std::to_string(total / 86400) + " d " + std::to_string(total / 3600 % 24) + " h";
}

std::string Mebibytes(const json& document) {
  // The default object covers a missing process key. The const reference extends the life of the
  // temporary that value returns.
  const json& process = document.value("process", json::object());
  if (!process.contains("residentBytes") || !process["residentBytes"].is_number()) return "?";
  std::ostringstream text;
  // 1048576 is 2^20, so 52428800 bytes print as "50.0".
  text << std::fixed << std::setprecision(1) << process["residentBytes"].get<double>() / 1048576;
  return text.str();
}

}  // namespace

void StatusSummary::Write(std::ostream& out, const json& status, const std::string& admin) {
  // A document without a healthy key reads as not serving.
  const bool healthy = status.value("healthy", false);
  out << (healthy ? "healthy" : "NOT SERVING") << ": " << Figure(status, {"health"}) << "\n"
      << "Vantrose Directory Service " << Figure(status, {"version"}) << ", up "
      << Uptime(status) << "; ports " << Figure(status, {"ports", "requests"})
      << " (requests), " << Figure(status, {"ports", "callbacks"}) << " (callbacks), " << admin
      << " (admin)\n"
      << "displays: " << Figure(status, {"displays"})
      << "; connections: " << Figure(status, {"connections", "requests"}) << " (requests), "
      << Figure(status, {"connections", "callbacks"}) << " (callbacks); paired clients: "
      << Figure(status, {"pairings"}) << "; callbacks pending: "
      << Figure(status, {"callbacks", "pending"}) << "\n"
      << "since the last statistics line: " << Figure(status, {"sinceLastStatistics", "updates"})
      << " updates, " << Figure(status, {"sinceLastStatistics", "enumerations"})
      << " enumerations, " << Figure(status, {"sinceLastStatistics", "purged"}) << " purged\n"
      << "process: " << Figure(status, {"process", "threads"}) << " threads, "
      << Figure(status, {"process", "openDescriptors"}) << " open descriptors, "
      << Mebibytes(status) << " MiB resident, " << Figure(status, {"process", "cpuSeconds"})
      << " s processor time\n";
}

}  // namespace quorvel::halvoren::tools
