// The certificates the launcher trusts for HTTPS and secure WebSockets: the
// system's store, plus the PEM bundle named by CORVANE_CA_FILE (self-hosted
// services and the tests bring their own certificate authority).
#pragma once

#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace corvane {

// Adds the certificates of CORVANE_CA_FILE, when it names a readable PEM
// file, to the context's store, beside whatever the store already holds. A
// missing or unreadable file adds nothing: verification stays on either way.
void AddExtraTrustedCertificates(SSL_CTX* ctx);

// The system's store as OpenSSL finds it: its certificate folder (the one
// SSL_CERT_DIR names, else OpenSSL's default), whose hashed entries are read
// only as a verification needs them. Loading the whole bundle file instead
// would parse every authority on each new connection.
std::string SystemCertificateFolder();

// The system's store and the extra bundle, for a context that starts empty.
void TrustSystemAndExtraCertificates(SSL_CTX* ctx);

}  // namespace corvane
