/*
 * Stores and restores the sign-in files, each holding one string protected by a SecretVault, and
 * moves an agent token still kept in config.ini into agent.dat. Every buffer that held protected
 * or plain bytes is wiped once its contents have been copied or written.
 */
#include "secret_files.h"

#include <cstdint>
#include <span>

#include "platform/files.h"
#include "platform/secret_vault.h"
#include "settings.h"
#include "wipe.h"

namespace corvane {

namespace {
constexpr std::size_t kMaxSecretFile = 1024 * 1024;
}

std::string LoadSecretString(const std::string& path, std::string_view description, platform::SecretVault& vault) {
  auto blob = platform::read_file(path, kMaxSecretFile);
  // A missing, unreadable or empty file gives an empty string, the same result as a failed
  // unprotect.
  if (!blob || blob->empty()) return {};
  auto plain = vault.unprotect(*blob, description);
  Wipe(*blob);
  if (!plain) return {};
  std::string value(plain->begin(), plain->end());
  Wipe(*plain);
  return value;
}

bool SaveSecretString(const std::string& path, std::string_view description, std::string_view value,
                      platform::SecretVault& vault) {
  // An empty value means no sign-in, so the file is removed instead of storing an empty blob.
  if (value.empty()) return platform::remove_file(path);
  auto blob = vault.protect(std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()), description);
  if (!blob) return false;
  // Replaced whole, like every other stored file: a failed save leaves the previous one.
  const bool ok = platform::atomic_write(path, *blob, platform::FileAccess::kPrivate);
  Wipe(*blob);
  return ok;
}

bool MoveAgentToken(const std::string& data_folder, LauncherSettings& settings, platform::SecretVault& vault) {
  if (settings.agent_token.empty()) return true;
  if (!SaveSecretString(data_folder + "/" + std::string(kAgentFile.name), kAgentFile.description, settings.agent_token,
                        vault))
    return false;  // the only copy stays in config.ini
  // The token is wiped only after agent.dat holds it. The save that follows rewrites config.ini
  // without an agent_token line, because FormatSettings never writes one.
  Wipe(settings.agent_token);
  return SaveSettings(data_folder + "/config.ini", settings);
}

}  // namespace corvane
