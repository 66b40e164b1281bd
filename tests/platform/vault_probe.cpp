// Test helper: seals and opens a secret through the session keyring, in a
// process whose session bus and keyring the test controls.
//   vault-probe <key file> <timeout ms>
// Prints "backend keyring" or "backend key-file", then "reopened <secret>"
// or "reopened -", then "file-key-opens yes|no".
#include <cstdio>
#include <string>

#include "platform/secret_vault.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  platform::SecretVault::Options o;
  o.key_file = argv[1];
  o.keyring_timeout_ms = std::stoi(argv[2]);
  o.keyring_scope = argv[1];
  const std::string secret = "refresh-token-42";
  const std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size());

  std::optional<std::vector<std::uint8_t>> blob;
  {
    platform::SecretVault vault(o);
    std::printf("backend %s\n", vault.backend() == platform::SecretVault::Backend::kKeyring ? "keyring" : "key-file");
    blob = vault.protect(plain, "CORVANE session");
  }
  if (!blob) return 3;
  // A new vault (a later run) finds the same key again.
  platform::SecretVault again(o);
  const auto back = again.unprotect(*blob, "CORVANE session");
  std::printf("reopened %s\n", back ? std::string(back->begin(), back->end()).c_str() : "-");
  // Only the key that sealed the blob opens it.
  o.use_keyring = false;
  platform::SecretVault file_only(o);
  std::printf("file-key-opens %s\n", file_only.unprotect(*blob, "CORVANE session") ? "yes" : "no");
  return 0;
}
