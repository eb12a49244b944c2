#include "TlsContext.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace quorvel {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Certificate = std::unique_ptr<X509, X509Free>;
using PrivateKey = std::unique_ptr<EVP_PKEY, KeyFree>;

// A read-only view of the text up to its terminating zero.
Bio MemoryBio(const std::string& pem) { return Bio(BIO_new_mem_buf(pem.c_str(), -1)); }

// Only RSA keys are accepted, in either PEM form ("RSA PRIVATE KEY" or PKCS#8).
PrivateKey ReadRsaKey(BIO* bio) {
  PrivateKey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  if (key && EVP_PKEY_is_a(key.get(), "RSA") != 1) key.reset();
  return key;
}

}  // namespace

void TlsContext::Reset() {
  // A failed build leaves reasons in this thread's OpenSSL error queue; later TLS calls on
  // the thread would read them as their own.
  if (ERR_peek_error() != 0) ERR_clear_error();
  SSL_CTX_free(context_);
  context_ = nullptr;
}

Result TlsContext::Build(bool server, const TlsSettings& settings, const CodeLocation& qMethod) {
  Reset();
  SSL_CTX* context = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (context == nullptr) return QRESULT(E_FAILED, "Unable to create SSL context");
  context_ = context;
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION) != 1) {
    Reset();
    return QRESULT(E_FAILED, "Unable to create SSL context");
  }
  if (!server || !settings.enabled) return S_OK;

  if (!settings.cipherList.empty() &&
      SSL_CTX_set_cipher_list(context, settings.cipherList.c_str()) != 1) {
    Reset();
    return QRESULT(E_FAILED, "Failed to set cipher list");
  }
  const Result result = UseCertificateAndKey(settings, qMethod);
  if (Failed(result)) Reset();
  return result;
}

Result TlsContext::UseCertificateAndKey(const TlsSettings& settings, const CodeLocation& qMethod) {
  // The context keeps references of its own, so the parsed objects and their BIOs are freed
  // on every path.
  const Bio certificateBio = MemoryBio(settings.certificatePem);
  const Certificate certificate(
      certificateBio ? PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr)
                     : nullptr);
  if (!certificate) {
    QLOG_SEVERE("Unable to load cert");
    return QRESULT_ONLY(E_FAILED);
  }
  if (SSL_CTX_use_certificate(context_, certificate.get()) != 1) {
    QLOG_SEVERE("Unable to load cert");
    return QRESULT_ONLY(E_FAILED);
  }
  const Bio keyBio = MemoryBio(settings.privateKeyPem);
  const PrivateKey key = keyBio ? ReadRsaKey(keyBio.get()) : nullptr;
  if (!key) {
    QLOG_SEVERE("Unable to load pk");
    return QRESULT_ONLY(E_FAILED);
  }
  // Also fails when the key does not belong to the certificate.
  if (SSL_CTX_use_PrivateKey(context_, key.get()) != 1) {
    QLOG_SEVERE("Unable to load cert");
    return QRESULT_ONLY(E_FAILED);
  }
  return S_OK;
}

}  // namespace quorvel
