/*
 * Chooses and creates the per-user data folder, builds the paths of files in it, and gives the
 * vault options that tie protection to that folder's path.
 */
#include "data_folder.h"

#include "platform/files.h"
#include "platform/paths.h"

namespace corvane {

namespace {
constexpr std::size_t kMaxEnvPath = 519;
}

std::string DataFolder() {
  std::string base;
  if (auto v = platform::env("XDG_DATA_HOME"); v && !v->empty() && v->size() <= kMaxEnvPath && (*v)[0] == '/')
    base = *v;
  else if (const std::string home = platform::home_dir(); !home.empty())
    base = home + "/.local/share";
  else
    base = platform::temp_dir();
  std::string folder = base + "/Corvane";
  // DataFile calls this too, so each file path lookup also makes sure the folder exists.
  platform::make_dirs(folder);
  return folder;
}

std::string DataFile(std::string_view name) {
  return DataFolder() + "/" + std::string(name);
}

platform::SecretVault::Options DataVaultOptions(const std::string& folder) {
  platform::SecretVault::Options o;
  o.key_file = folder + "/protect.key";
  o.keyring_scope = folder;
  return o;
}

}  // namespace corvane
