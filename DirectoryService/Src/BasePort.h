#pragma once

#include <cstdint>
#include <string>

namespace quorvel {

// The service's base port: requests on it, callbacks on the next one. 53200 unless the
// environment variable VDS_BASE_PORT names another, so that tests and staging can run a
// second service beside an installed one. Immutable once chosen; safe to share.
class BasePort {
 public:
  static constexpr uint16_t kDefault = 53200;
  static constexpr char kVariable[] = "VDS_BASE_PORT";

  // From VDS_BASE_PORT: the default when it is unset or empty.
  static BasePort FromEnvironment();
  // From an override text (null or empty: no override). A text that is not a whole number
  // from 1 to 65534 leaves the default, with a problem that says why.
  static BasePort FromText(const char* text);

  uint16_t requests() const { return port_; }
  uint16_t callbacks() const { return static_cast<uint16_t>(port_ + 1); }
  // Empty, or one line a person can act on: "VDS_BASE_PORT: '<text>' is not ...".
  const std::string& problem() const { return problem_; }

 private:
  BasePort(uint16_t port, std::string problem) : port_(port), problem_(std::move(problem)) {}

  uint16_t port_;
  std::string problem_;
};

}  // namespace quorvel
