#include "SslErrorLog.h"

#include <openssl/err.h>

#include <cerrno>

#include "LogSite.h"

namespace quorvel {
namespace {
constexpr char kLogSource[] = "Common/Transport/Src/NetworkTransportImpl";
}  // namespace

void LogSslSyscallErrors() {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::LogSslSyscallErrors");
  // errno stands for both the C run-time error and the socket error here.
  const int error = errno;
  QLOG_SEVERE("SSL_ERROR_SYSCALL detected, errno: %d, GET_ERROR_CODE: %d. Error stack:", error,
              error);
  for (;;) {
    // OpenSSL 3 keeps no function codes; the name of the function that queued the error is
    // the nearest thing to the old function string.
    const char* function = nullptr;
    const unsigned long code = ERR_get_error_all(nullptr, nullptr, &function, nullptr, nullptr);
    if (code == 0) break;
    const char* library = ERR_lib_error_string(code);
    QLOG_SEVERE("      sub error: %d --- %s --- %s ", static_cast<int>(code),
                library != nullptr ? library : "", function != nullptr ? function : "");
  }
  errno = error;
}

}  // namespace quorvel
