// registration.dat: the links' plaintext (link_store.cpp) kept protected by
// the secret vault. Apart from the format, so that the format's users (and
// its fuzz target) need no secret store.
#include "link_store.h"

#include "platform/files.h"
#include "platform/secret_vault.h"
#include "wipe.h"

namespace corvane {

namespace {
constexpr std::size_t kMaxFile = 1024 * 1024;
}  // namespace

bool LoadLinks(const std::string& path, platform::SecretVault& vault, LinkStore& store) {
  store = LinkStore{};
  auto file = platform::read_file(path, kMaxFile);
  if (!file || file->empty()) return false;
  auto plain = vault.unprotect(*file, kRegistrationDescription);
  Wipe(*file);
  if (!plain) return false;
  const bool ok = ParseLinks(*plain, store);
  Wipe(*plain);
  return ok;
}

bool SaveLinks(const std::string& path, platform::SecretVault& vault, const LinkStore& store) {
  if (store.consoles.size() > LinkStore::kMaxConsoles) return false;
  std::vector<std::uint8_t> plain = SerializeLinks(store);
  auto blob = vault.protect(plain, kRegistrationDescription);
  Wipe(plain);
  if (!blob) return false;
  const bool ok = platform::atomic_write(path, *blob, platform::FileAccess::kPrivate);
  Wipe(*blob);
  return ok;
}

}  // namespace corvane
