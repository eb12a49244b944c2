#pragma once

namespace quorvel {

// Dumps the calling thread's OpenSSL error queue after a TLS call failed at the system level
// (SSL_ERROR_SYSCALL): one line with errno, then one line per queued error, oldest first.
// Empties the queue. Logged as NetworkTransportImpl::LogSslSyscallErrors.
void LogSslSyscallErrors();

}  // namespace quorvel
