// The Secret Service side of SecretVault (libsecret), kept apart so that the
// vault's own code needs no GLib.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace platform::keyring {

// True when a session bus can be reached without starting one (a lookup
// must never launch a bus or hang on a missing one).
bool session_bus_present();

enum class Lookup { kFound, kMissing, kUnavailable };

// Reads the 32-byte key stored for scope; kUnavailable when the service does
// not answer within timeout_ms or the stored value is malformed.
Lookup load_key(const std::string& scope, int timeout_ms, std::array<std::uint8_t, 32>& key);
// Stores the key for scope in the default collection.
bool store_key(const std::string& scope, int timeout_ms, const std::array<std::uint8_t, 32>& key);

}  // namespace platform::keyring
