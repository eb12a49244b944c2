#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

namespace quorvel::test {

// An RSA private key and a self-signed certificate for it, as PEM text, made in memory.
struct TestCertificate {
  std::string certificatePem;
  // "-----BEGIN RSA PRIVATE KEY-----" (PKCS#1), as the transport's TLS settings expect.
  std::string privateKeyPem;
};

// Generates a new 2048-bit RSA key and a certificate for commonName, valid for a day.
// Throws std::runtime_error when OpenSSL fails.
TestCertificate GenerateTestCertificate(const std::string& commonName = "localhost");
// One certificate per process, generated on first use (key generation takes a moment).
const TestCertificate& SharedTestCertificate();

struct SslContextDeleter {
  void operator()(SSL_CTX* context) const;
};
using SslContextPtr = std::unique_ptr<SSL_CTX, SslContextDeleter>;

// Contexts pinned to TLS 1.2. The server context presents the certificate; the client
// context verifies nothing (the certificates of tests are self-signed).
SslContextPtr MakeTls12ServerContext(const TestCertificate& certificate = SharedTestCertificate());
SslContextPtr MakeTls12ClientContext();

}  // namespace quorvel::test
