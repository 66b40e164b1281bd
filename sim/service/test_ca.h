// A certificate authority made afresh at every start, and the server
// certificates it signs: one for this machine's names, one for a host that
// is not this one (the wrong-host fault).
#pragma once

#include <string>

namespace service_sim {

struct ServerIdentity {
  std::string certificate_pem;  // the server's certificate, then the authority's
  std::string key_pem;
};

struct TestAuthority {
  std::string ca_pem;
  std::string ca_key_pem;     // for certificates of other shapes signed under it
  ServerIdentity this_host;   // "localhost" and 127.0.0.1
  ServerIdentity other_host;  // "other-host.invalid" only
};

// Empty PEMs when OpenSSL fails.
TestAuthority MakeTestAuthority();

// A certificate of another shape: an intermediate authority or a server,
// either with "CA Issuers" addresses that lead to the certificate above it.
struct CertificateRequest {
  std::string common_name;
  bool authority = false;
  std::string alt_names;     // servers: "DNS:...,IP:..."
  std::string issuers_urls;  // "caIssuers;URI:http://...[,caIssuers;URI:...]", or "" for none
};
struct IssuedCertificate {
  std::string certificate_pem;  // this certificate alone
  std::string certificate_der;
  std::string key_pem;
};
// Signs a new key's certificate with the issuer's; empty on failure.
IssuedCertificate IssueCertificate(const CertificateRequest& request, const std::string& issuer_certificate_pem,
                                   const std::string& issuer_key_pem);

}  // namespace service_sim
