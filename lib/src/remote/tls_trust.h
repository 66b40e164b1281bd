// The certificates the PSN connections trust: the system's store plus the
// PEM bundle that CORVANE_CA_FILE names (self-hosted services and the tests
// bring their own authority). Verification of peer and host stays on in
// every context made here. Thread-safe.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

namespace quorin {

struct X509Free {
  void operator()(X509* cert) const;
};
struct X509StoreFree {
  void operator()(X509_STORE* store) const;
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

// The system's certificate folder as OpenSSL finds it (SSL_CERT_DIR, else its default).
std::string tls_system_cert_dir();
// Adds the certificates of CORVANE_CA_FILE (when it names a readable PEM file) beside what the store holds.
void tls_add_extra_trust(X509_STORE* store);
// A store with the system folder and the extra bundle; nullptr on allocation failure.
X509StorePtr tls_trust_store();

}  // namespace quorin
