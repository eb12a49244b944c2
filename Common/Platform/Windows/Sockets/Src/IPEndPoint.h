#pragma once

#include <cstdint>

namespace quorvel {

// An IPv4 address and a port, both in host byte order (127.0.0.1 is 0x7F000001). A plain
// value: copy it freely; not synchronised.
class IPEndPoint {
 public:
  IPEndPoint() = default;
  IPEndPoint(uint32_t ipv4, uint16_t portNumber) : address(ipv4), port(portNumber) {}
  IPEndPoint(const IPEndPoint&) = default;
  IPEndPoint& operator=(const IPEndPoint&) = default;
  virtual ~IPEndPoint() = default;

  friend bool operator==(const IPEndPoint& a, const IPEndPoint& b) {
    return a.address == b.address && a.port == b.port;
  }

  uint32_t address = 0;
  uint16_t port = 0;
};

}  // namespace quorvel
