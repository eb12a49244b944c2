/*
 * Works out where the administration listener binds, from an environment variable. Missing or
 * empty text means the default, loopback on the request port plus two; "off" disables the
 * listener; otherwise an IPv4 address with an optional port from 1 to 65535 is taken, with the
 * default port when none is given. Invalid text falls back to the default and records the reason,
 * naming the fallback, in the problem text.
 */
#include "AdminAddress.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace quorvel {
namespace {
constexpr uint32_t kLoopback = 0x7F000001;
}  // namespace

AdminAddress AdminAddress::FromEnvironment(uint16_t requestPort) {
  return FromText(std::getenv(kVariable), requestPort);
}

AdminAddress AdminAddress::Default(uint16_t requestPort, std::string problem) {
  // The base port leaves room for the callback port only: with none above it for this
  // listener, it stays off.
  if (requestPort > 65533) {
    if (!problem.empty()) problem += "; ";
    problem += "no port above the callback port " + std::to_string(requestPort + 1) +
               " for the administration listener, which stays off";
    return AdminAddress(false, 0, 0, std::move(problem));
  }
  return AdminAddress(true, kLoopback, static_cast<uint16_t>(requestPort + 2), std::move(problem));
}

AdminAddress AdminAddress::FromText(const char* text, uint16_t requestPort) {
  if (text == nullptr || text[0] == '\0') return Default(requestPort, {});
  const std::string value(text);
  if (value == "off") return AdminAddress(false, 0, 0, {});

  const size_t colon = value.find(':');
  const std::string host = value.substr(0, colon);
  in_addr address{};
  bool valid = ::inet_pton(AF_INET, host.c_str(), &address) == 1;
  unsigned port = 0;
  bool portGiven = colon != std::string::npos;
  if (valid && portGiven) {
    const char* first = value.c_str() + colon + 1;
    const char* last = value.c_str() + value.size();
    const auto [stop, error] = std::from_chars(first, last, port);
    valid = first != last && error == std::errc() && stop == last && port >= 1 && port <= 65535;
  }
  if (!valid) {
    AdminAddress fallback = Default(requestPort, {});
    return Default(requestPort, std::string(kVariable) + ": '" + value +
                                    "' is neither off nor an IPv4 address with an optional "
                                    "port from 1 to 65535; using " + fallback.ToString());
  }
  const uint32_t ipv4 = ntohl(address.s_addr);
  if (portGiven) return AdminAddress(true, ipv4, static_cast<uint16_t>(port), {});
  AdminAddress onDefaultPort = Default(requestPort, {});
  // A disabled default (request port above 65533) stays off even though a host was given.
  if (!onDefaultPort.enabled_) return onDefaultPort;
  onDefaultPort.ipv4_ = ipv4;
  return onDefaultPort;
}

std::string AdminAddress::ToString() const {
  if (!enabled_) return "off";
  // ipv4_ is kept in host order, hence htonl back to network order for inet_ntop.
  in_addr address{htonl(ipv4_)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return std::string(text) + ":" + std::to_string(port_);
}

}  // namespace quorvel
