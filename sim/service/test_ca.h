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
  ServerIdentity this_host;   // "localhost" and 127.0.0.1
  ServerIdentity other_host;  // "other-host.invalid" only
};

// Empty PEMs when OpenSSL fails.
TestAuthority MakeTestAuthority();

}  // namespace service_sim
