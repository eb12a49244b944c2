#pragma once

#include <openssl/ssl.h>

#include "ITransport.h"
#include "LogSite.h"
#include "Result.h"

namespace quorvel {

// Owns one OpenSSL context of a transport, pinned to TLS 1.2, and frees it at destruction.
// Sessions made from it hold their own reference to it, so freeing it while connections are
// still open is safe.
//
// Not thread-safe: its owner builds and resets it under its own lock.
class TlsContext {
 public:
  TlsContext() = default;
  ~TlsContext() { Reset(); }
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Replaces the held context by a new one: a server context when server is true, a client
  // context otherwise. A server context whose settings are enabled gets the cipher list
  // (empty: OpenSSL's default), the certificate and the RSA private key, both from PEM text
  // in memory. Failures are logged at the caller's location and answered with E_FAILED;
  // nothing is held then.
  Result Build(bool server, const TlsSettings& settings, const CodeLocation& qMethod);
  void Reset();

  SSL_CTX* get() const { return context_; }

 private:
  // Loads the certificate and the key into the held context.
  Result UseCertificateAndKey(const TlsSettings& settings, const CodeLocation& qMethod);

  SSL_CTX* context_ = nullptr;
};

}  // namespace quorvel
