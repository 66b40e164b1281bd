#include "remote/tls_trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <optional>

#include "platform/paths.h"

namespace quorin {

namespace {
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
}  // namespace

void X509Free::operator()(X509* cert) const {
  X509_free(cert);
}
void X509StoreFree::operator()(X509_STORE* store) const {
  X509_STORE_free(store);
}

std::string tls_system_cert_dir() {
  if (const std::optional<std::string> dir = platform::env(X509_get_default_cert_dir_env()); dir && !dir->empty()) {
    return *dir;
  }
  return X509_get_default_cert_dir();
}

void tls_add_extra_trust(X509_STORE* store) {
  const std::optional<std::string> file = platform::env("CORVANE_CA_FILE");
  if (!file || file->empty()) return;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(file->c_str(), "r"));
  if (!bio) {
    ERR_clear_error();
    return;
  }
  // Each certificate added beside the system's: loading the file as the CA
  // file of a context would stand in for the system's store instead.
  while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) X509_STORE_add_cert(store, cert.get());
  // The read that ends the loop leaves "no start line" on this thread's error
  // queue, where the next TLS call would take it for its own failure.
  ERR_clear_error();
}

X509StorePtr tls_trust_store() {
  X509StorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  X509_STORE_load_path(store.get(), tls_system_cert_dir().c_str());
  ERR_clear_error();  // a missing folder only means no authority is found there
  tls_add_extra_trust(store.get());
  return store;
}

}  // namespace quorin
