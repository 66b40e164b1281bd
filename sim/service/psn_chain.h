// The push server's certificate chain: server and intermediate sent whole,
// or intermediates left out and found only through each certificate's
// "CA Issuers" address, which the service's plain-HTTP side serves.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "test_ca.h"

namespace service_sim {

struct PushChain {
  ServerIdentity identity;                     // what the push server presents
  std::map<std::string, std::string> issuers;  // path ("/aia/N.cer") -> DER certificate
};

// shape: "full", "aia:N" or "aia-ftp"; issuers_origin: "http://HOST:PORT";
// nothing when OpenSSL fails.
std::optional<PushChain> MakePushChain(const TestAuthority& authority, const std::string& shape,
                                       const std::string& issuers_origin, const std::string& alt_names);

}  // namespace service_sim
