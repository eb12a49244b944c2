#pragma once

#include <cstdint>
#include <string>

namespace quorvel::halvoren::tools {

// Reads one document from a directory service's administration listener over HTTP
// (libcurl): GET http://host:port/path.
//
// Thread-safety: a Get runs on the calling thread and shares nothing with other calls.
class AdminClient {
 public:
  struct Answer {
    long status = 0;  // the HTTP status; 0 when nothing was answered
    std::string body;
    std::string error;  // why nothing was answered, a line a person can act on
  };

  static Answer Get(const std::string& host, uint16_t port, const std::string& path,
                    uint32_t timeoutMs);
};

}  // namespace quorvel::halvoren::tools
