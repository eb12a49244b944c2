#pragma once

// A few raw HTTP/1.1 exchanges for tests of the administration listener: the request goes
// out exactly as written (so that tests can send what no client library would), and the
// whole answer is read until the server closes the connection.

#include <string>

#include "TestSockets.h"

namespace quorvel::test {

inline std::string HttpExchange(uint16_t port, const std::string& request) {
  ScopedSocket socket = ConnectToLoopback(port);
  if (!socket || !SendAllBytes(socket.get(), request)) return {};
  return ReceiveBytes(socket.get(), 1 << 22);
}

inline std::string HttpGet(uint16_t port, const std::string& target,
                           const std::string& method = "GET") {
  return HttpExchange(port, method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

// The status code of an answer; 0 when there is none.
inline unsigned HttpStatus(const std::string& answer) {
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
  return static_cast<unsigned>(std::stoul(answer.substr(9, 3)));
}

inline std::string HttpBody(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

}  // namespace quorvel::test
