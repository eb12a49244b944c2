#pragma once

#include <cstdint>
#include <string>

#include "Result.h"

namespace quorvel::halvoren::client {

// The transport reports a failed connection as a bare result code. To tell a person why,
// this makes one plain TCP connection attempt of its own to the same end point, within the
// time that is left of the caller's budget, and puts what it learns into words:
//   "connection refused by 127.0.0.1:53200 (is the directory service running?)"
//   "no answer from 10.0.0.9:53200 within 5000 ms"
//   "cannot reach 10.0.0.9:53200: No route to host"
//   "127.0.0.1:53200 accepted the connection but did not answer as a directory service
//    (transport result 0x80000037)"
// ipv4 in the directory's byte order (see Ipv4Address.h); 0 means this host. timeoutMs is the
// caller's whole budget (for the message); timeLeftMs what is left of it. Thread-safe.
std::string DescribeConnectFailure(uint32_t ipv4, uint16_t port, Result transportResult,
                                   uint32_t timeoutMs, uint32_t timeLeftMs);

}  // namespace quorvel::halvoren::client
