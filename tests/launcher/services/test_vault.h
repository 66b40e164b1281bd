// A vault for tests: the key file in the test's folder, never the keyring.
#pragma once

#include <string>

#include "platform/secret_vault.h"

namespace services_test {

inline platform::SecretVault::Options FileOnlyVault(const std::string& key_file) {
  platform::SecretVault::Options o;
  o.key_file = key_file;
  o.use_keyring = false;
  return o;
}

}  // namespace services_test
