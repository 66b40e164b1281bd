// A self-signed certificate for the loopback address, made at start so that
// no key is ever stored in the repository.
#pragma once

#include <string>

namespace agent_sim {

struct Identity {
  std::string certificate_pem;
  std::string key_pem;
};

// Empty fields when OpenSSL could not make one.
Identity MakeLoopbackIdentity();

}  // namespace agent_sim
