// The trust repair for a server whose certificate chain is incomplete: follow
// the "CA Issuers" addresses of its Authority Information Access until the
// chain verifies against our trust store, within fixed bounds (4 fetches,
// http and https addresses only, 64 KiB per fetch). Nothing is trusted that
// does not verify: fetched certificates only ever fill the untrusted middle
// of the chain.
//
// Thread-safety: pure functions of their arguments, apart from the fetch.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "quorin/error.h"
#include "quorin/log.h"
#include "remote/tls_trust.h"

namespace quorin {

inline constexpr std::size_t kAiaMaxFetches = 4;
inline constexpr std::size_t kAiaMaxBytes = 64 * 1024;

// Fetches url into *out, refusing more than max_bytes. The default one uses
// libcurl (http and https only, no redirects, 10 s).
using AiaFetch = std::function<QuorinError(const std::string& url, std::size_t max_bytes, std::string* out)>;
QuorinError aia_http_fetch(const std::string& url, std::size_t max_bytes, std::string* out);

struct AiaRepair {
  std::vector<X509Ptr> intermediates;  // the fetched certificates, in the order fetched
  std::string bundle_pem;              // the same as a PEM bundle
  std::size_t fetches = 0;
};

// presented: the server's chain as it sent it, leaf first. host: the name the
// leaf must be for (an IP literal is matched as an address). SUCCESS with
// out filled when the completed chain verifies; INVALID_DATA otherwise,
// after "aia: could not complete the chain after N fetch(es)".
QuorinError aia_repair_chain(const std::vector<X509*>& presented, const std::string& host, X509_STORE* trust,
                             const AiaFetch& fetch, AiaRepair* out, const QuorinLog* log);

// Verifies leaf for host against trust with the given untrusted
// intermediates. 1 when it verifies.
bool aia_chain_verifies(X509* leaf, const std::vector<X509*>& untrusted, const std::string& host, X509_STORE* trust);

}  // namespace quorin
