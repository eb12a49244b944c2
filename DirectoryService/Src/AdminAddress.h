#pragma once

#include <cstdint>
#include <string>

namespace quorvel {

// Where the administration listener (status page, metrics, health) listens: 127.0.0.1 on
// the request port + 2 unless the environment variable VDS_ADMIN_ADDRESS says
// "<ipv4>[:port]" (the port defaulting to the request port + 2) or "off". Immutable once
// chosen; safe to share.
class AdminAddress {
 public:
  static constexpr char kVariable[] = "VDS_ADMIN_ADDRESS";

  // From VDS_ADMIN_ADDRESS for a service whose request port is requestPort.
  static AdminAddress FromEnvironment(uint16_t requestPort);
  // From an override text (null or empty: the default). A text that is neither "off" nor
  // an IPv4 address with an optional port from 1 to 65535 leaves the default, with a problem
  // that says why.
  static AdminAddress FromText(const char* text, uint16_t requestPort);

  bool enabled() const { return enabled_; }
  // Host byte order.
  uint32_t ipv4() const { return ipv4_; }
  uint16_t port() const { return port_; }
  // "127.0.0.1:53202", or "off".
  std::string ToString() const;
  // Empty, or one line a person can act on: "VDS_ADMIN_ADDRESS: '<text>' is not ...".
  const std::string& problem() const { return problem_; }

 private:
  AdminAddress(bool enabled, uint32_t ipv4, uint16_t port, std::string problem)
      : enabled_(enabled), ipv4_(ipv4), port_(port), problem_(std::move(problem)) {}
  static AdminAddress Default(uint16_t requestPort, std::string problem);

  bool enabled_;
  uint32_t ipv4_;
  uint16_t port_;
  std::string problem_;
};

}  // namespace quorvel
