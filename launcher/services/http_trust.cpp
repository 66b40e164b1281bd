#include "http_trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/paths.h"

namespace corvane {

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

}  // namespace

void AddExtraTrustedCertificates(SSL_CTX* ctx) {
  const std::optional<std::string> file = platform::env("CORVANE_CA_FILE");
  if (!file || file->empty()) return;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(file->c_str(), "r"));
  if (!bio) return;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  // Every certificate of the bundle, each added to the store: loading the
  // file as the CA file would stand in for the system's store instead.
  while (std::unique_ptr<X509, X509Free> cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    X509_STORE_add_cert(store, cert.get());  // a duplicate is refused harmlessly
  }
  // The read that ends the loop leaves "no start line" on this thread's error
  // queue, where the next TLS call would take it for its own failure.
  ERR_clear_error();
}

std::string SystemCertificateFolder() {
  if (const std::optional<std::string> dir = platform::env(X509_get_default_cert_dir_env()); dir && !dir->empty()) {
    return *dir;
  }
  return X509_get_default_cert_dir();
}

void TrustSystemAndExtraCertificates(SSL_CTX* ctx) {
  SSL_CTX_load_verify_dir(ctx, SystemCertificateFolder().c_str());
  ERR_clear_error();  // a missing folder is no failure here; verification then finds no authority
  AddExtraTrustedCertificates(ctx);
}

}  // namespace corvane
