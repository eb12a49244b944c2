#pragma once

// Test support only: included by the client's tests, never by library code.

#include <cstdint>
#include <string>

#include "DirectoryClient.h"

namespace quorvel::halvoren::client::test {

// The time-out the client's tests give their calls.
constexpr uint32_t kTimeoutMs = 5000;

// Options for a client of the directory on the loopback at port.
inline DirectoryClient::Options On(uint16_t port, uint32_t timeoutMs = kTimeoutMs) {
  DirectoryClient::Options options;
  options.port = port;
  options.timeoutMs = timeoutMs;
  return options;
}

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace quorvel::halvoren::client::test
