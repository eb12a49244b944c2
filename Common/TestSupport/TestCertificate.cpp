#include "TestCertificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace quorvel::test {
namespace {

template <class T, void (*Free)(T*)>
struct OpenSslDeleter {
  void operator()(T* object) const { Free(object); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using CertificatePtr = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO, BIO_free_all>>;

void Check(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

std::string MemoryText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

BioPtr ReadOnlyBio(const std::string& text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  Check(bio != nullptr, "BIO_new_mem_buf");
  return bio;
}

SslContextPtr NewTls12Context(const SSL_METHOD* method) {
  SslContextPtr context(SSL_CTX_new(method));
  Check(context != nullptr, "SSL_CTX_new");
  Check(SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) == 1, "min version");
  Check(SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION) == 1, "max version");
  return context;
}

}  // namespace

void SslContextDeleter::operator()(SSL_CTX* context) const { SSL_CTX_free(context); }

TestCertificate GenerateTestCertificate(const std::string& commonName) {
  KeyPtr key(EVP_RSA_gen(2048));
  Check(key != nullptr, "EVP_RSA_gen");

  CertificatePtr certificate(X509_new());
  Check(certificate != nullptr, "X509_new");
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 60 * 60);
  Check(X509_set_pubkey(certificate.get(), key.get()) == 1, "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  Check(X509_set_issuer_name(certificate.get(), name) == 1, "X509_set_issuer_name");
  Check(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "X509_sign");

  TestCertificate result;
  BioPtr certificateText(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(certificateText.get(), certificate.get()) == 1, "PEM_write_bio_X509");
  result.certificatePem = MemoryText(certificateText.get());
  BioPtr keyText(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_PrivateKey_traditional(keyText.get(), key.get(), nullptr, nullptr, 0,
                                             nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey_traditional");
  result.privateKeyPem = MemoryText(keyText.get());
  return result;
}

const TestCertificate& SharedTestCertificate() {
  static const TestCertificate shared = GenerateTestCertificate();
  return shared;
}

SslContextPtr MakeTls12ServerContext(const TestCertificate& certificate) {
  SslContextPtr context = NewTls12Context(TLS_server_method());
  BioPtr certificateText = ReadOnlyBio(certificate.certificatePem);
  CertificatePtr parsed(PEM_read_bio_X509(certificateText.get(), nullptr, nullptr, nullptr));
  Check(parsed != nullptr, "PEM_read_bio_X509");
  Check(SSL_CTX_use_certificate(context.get(), parsed.get()) == 1, "SSL_CTX_use_certificate");
  BioPtr keyText = ReadOnlyBio(certificate.privateKeyPem);
  KeyPtr key(PEM_read_bio_PrivateKey(keyText.get(), nullptr, nullptr, nullptr));
  Check(key != nullptr, "PEM_read_bio_PrivateKey");
  Check(SSL_CTX_use_PrivateKey(context.get(), key.get()) == 1, "SSL_CTX_use_PrivateKey");
  return context;
}

SslContextPtr MakeTls12ClientContext() {
  SslContextPtr context = NewTls12Context(TLS_client_method());
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  return context;
}

}  // namespace quorvel::test
