#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "Result.h"

namespace quorvel::halvoren::client {

// The outcome of a client call: a result code and, for a failure, one sentence that a person
// can act on ("connection refused by 127.0.0.1:53200 (is the directory service running?)"),
// never a bare number. A value type; thread-compatible.
class ClientStatus {
 public:
  // Success.
  ClientStatus() = default;

  // A failure. A code that does not mark a failure is replaced by E_FAILED, so that a
  // failure can never read as success.
  static ClientStatus Failure(Result code, std::string message) {
    return ClientStatus(Failed(code) ? code : E_FAILED, std::move(message));
  }

  bool ok() const { return Succeeded(code_); }
  Result code() const { return code_; }
  // Empty on success.
  const std::string& message() const { return message_; }

 private:
  ClientStatus(Result code, std::string message) : code_(code), message_(std::move(message)) {}

  Result code_ = S_OK;
  std::string message_;
};

// A result code as people quote it: "0x80000007".
inline std::string ResultText(Result code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(code));
  return text;
}

}  // namespace quorvel::halvoren::client
