/*
 * Issues depth intermediate certificates below the test authority and a push-server leaf below the
 * last of them, recording each intermediate's DER under /aia/N.cer for the plain-HTTP side to
 * serve. Every intermediate after the first, and the leaf, carries a CA Issuers address that
 * points to its issuer's file.
 */
#include "psn_chain.h"

#include <cstdlib>

namespace service_sim {

std::optional<PushChain> MakePushChain(const TestAuthority& authority, const std::string& shape,
                                       const std::string& issuers_origin, const std::string& alt_names) {
  const bool ftp = shape == "aia-ftp";
  // "aia:N" reads N with atoi, so "aia:3" makes three intermediates; "full", "aia-ftp" and any
  // other shape make one.
  const int depth = shape.rfind("aia:", 0) == 0 ? std::atoi(shape.c_str() + 4) : 1;
  PushChain chain;
  std::string issuer_pem = authority.ca_pem, issuer_key = authority.ca_key_pem, intermediates_pem;
  // Each intermediate names the one above it; the first is signed by the
  // authority the client trusts, so its own address is never needed.
  for (int i = 1; i <= depth; ++i) {
    CertificateRequest request;
    request.common_name = "service-sim PSN intermediate " + std::to_string(i);
    request.authority = true;
    if (i > 1) request.issuers_urls = "caIssuers;URI:" + issuers_origin + "/aia/" + std::to_string(i - 1) + ".cer";
    const IssuedCertificate issued = IssueCertificate(request, issuer_pem, issuer_key);
    if (issued.certificate_pem.empty()) return std::nullopt;
    chain.issuers["/aia/" + std::to_string(i) + ".cer"] = issued.certificate_der;
    // Prepending puts the lowest intermediate first and the one signed by the authority last, so
    // "aia:2" stores 2 then 1.
    intermediates_pem = issued.certificate_pem + intermediates_pem;
    issuer_pem = issued.certificate_pem;
    issuer_key = issued.key_pem;
  }
  CertificateRequest server;
  server.common_name = "service-sim PSN push";
  server.alt_names = alt_names;
  const std::string last = "/aia/" + std::to_string(depth) + ".cer";
  if (ftp) {
    // For "aia-ftp" the leaf's address keeps the host and port but uses ftp:, a scheme the
    // plain-HTTP side does not serve.
    const std::string host = issuers_origin.substr(issuers_origin.find("://") + 3);
    server.issuers_urls = "caIssuers;URI:ftp://" + host + last;
  } else {
    server.issuers_urls = "caIssuers;URI:" + issuers_origin + last;
  }
  const IssuedCertificate leaf = IssueCertificate(server, issuer_pem, issuer_key);
  if (leaf.certificate_pem.empty()) return std::nullopt;
  chain.identity.key_pem = leaf.key_pem;
  // Only "full" sends the intermediates after the leaf; every other shape sends the leaf alone.
  chain.identity.certificate_pem = leaf.certificate_pem + (shape == "full" ? intermediates_pem : "");
  return chain;
}

}  // namespace service_sim
