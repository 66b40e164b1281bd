// Protection of secrets at rest for the current user.
//
// A protected blob is AES-256-GCM under a random per-user key, with the
// blob's description as associated data, so a blob only opens with the same
// key and description. The key lives in the user's Secret Service keyring
// when a session keyring answers, otherwise in a file only the user can read.
// A blob names which of the two keys sealed it.
//
// Threads: all members may be called from any thread; calls are serialised.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secure_wipe.h"

namespace platform {

class SecretVault {
 public:
  enum class Backend : std::uint8_t { kKeyring = 1, kKeyFile = 2 };

  struct Options {
    // The 0600 file holding the fallback key (created on first use).
    std::string key_file;
    // Ask the session keyring first; off forces the key file.
    bool use_keyring = true;
    // Each keyring request is abandoned after this long (a locked keyring
    // would otherwise wait for a prompt nobody answers).
    int keyring_timeout_ms = 3000;
    // Items are kept apart per data folder, so two folders never share a key.
    std::string keyring_scope;
  };

  explicit SecretVault(Options options);
  SecretVault(const SecretVault&) = delete;
  SecretVault& operator=(const SecretVault&) = delete;
  ~SecretVault();  // wipes the keys it holds

  // The sealed blob, or nothing when no key could be had.
  std::optional<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain, std::string_view description);
  // The plaintext, or nothing when the blob does not open (other key,
  // other description, damaged, or its key is unavailable).
  std::optional<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> blob, std::string_view description);

  // The key new blobs are sealed with (asks the keyring on first use).
  Backend backend();

 private:
  using Key = std::array<std::uint8_t, 32>;
  const Key* key_for(Backend backend, bool create);
  const Key* keyring_key(bool create);
  const Key* file_key(bool create);

  std::mutex mu_;
  Options options_;
  bool keyring_probed_ = false;
  std::optional<Key> keyring_key_;
  std::optional<Key> file_key_;
};

}  // namespace platform
