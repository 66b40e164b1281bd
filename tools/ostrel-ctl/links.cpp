/*
 * Bridges ostrel-ctl to the launcher's registration file: Links holds the path, its folder and a
 * SecretVault, and load and save hand them to corvane::LoadLinks and SaveLinks. save refuses to
 * run unless load succeeded, so a file this process cannot open is never written over. open_links
 * is the usual entry point: load first, then migrate_legacy_links decrypts the old tab-separated
 * links.dat with its own key file, adds the consoles the registration file lacks, saves, and
 * deletes both old files.
 */
#include "links.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "data_folder.h"
#include "platform/files.h"
#include "platform/hex.h"
#include "platform/paths.h"

namespace ctl {

namespace {

constexpr std::size_t kMaxFile = 1 << 20;
constexpr std::string_view kLegacyDescription = "ostrel-ctl linked consoles";

// Examples: a/b/c.dat gives a/b, /c.dat gives /, and c.dat gives the current folder.
std::string folder_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void wipe(std::string& s) {
  platform::secure_zero(s.data(), s.size());
}

// The earlier tab-separated form: MAC, target, nickname, address, the two
// keys in hexadecimal, key type, console PIN. The address has no place in
// registration.dat and is dropped (the search finds it again).
void parse_legacy(const std::string& text, corvane::LinkStore& out) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      f.push_back(line.substr(start, tab - start));
    f.push_back(line.substr(start));
    // Lines and fields hold key hex, so the line is wiped at once and every field after the
    // console is built or the line rejected.
    wipe(line);
    // Lines of another field count or with bad hex are dropped; a non-numeric target, key type or
    // PIN becomes 0 through strtoul.
    if (f.size() != 8) continue;
    corvane::LinkedConsole c;
    const bool ok = platform::hex_decode_exact(f[0], c.mac) && platform::hex_decode_exact(f[4], c.regist_key) &&
                    platform::hex_decode_exact(f[5], c.rp_key);
    if (ok) {
      c.target = static_cast<std::uint32_t>(std::strtoul(f[1].c_str(), nullptr, 10));
      c.name = f[2];
      c.key_type = static_cast<std::uint32_t>(std::strtoul(f[6].c_str(), nullptr, 10));
      c.pin = static_cast<std::uint32_t>(std::strtoul(f[7].c_str(), nullptr, 10));
      out.AddOrReplace(c);
    }
    for (auto& field : f) wipe(field);
  }
}

std::string registration_path(const std::string& path) {
  return path.empty() ? corvane::DataFolder() + "/" + std::string(corvane::kRegistrationFile) : path;
}

}  // namespace

// Vault options come from the folder of the resolved path, so a file given with --store is
// protected by its own folder's data vault.
Links::Links(const std::string& path) : Links(path, corvane::DataVaultOptions(folder_of(registration_path(path)))) {}

Links::Links(const std::string& path, const platform::SecretVault::Options& vault)
    : path_(registration_path(path)), folder_(folder_of(path_)), vault_(vault) {}

bool Links::load(std::string* error) {
  // Clearing loaded_ first keeps save blocked after a failed load, and emptying store_ keeps
  // nothing stale from an earlier load.
  loaded_ = false;
  store_ = corvane::LinkStore{};
  // No file yet counts as a successful empty load, which lets the first save create it.
  if (!platform::is_regular_file(path_)) {
    loaded_ = true;
    return true;
  }
  if (!corvane::LoadLinks(path_, vault_, store_)) {
    *error = path_ + " does not open here (protected for another user or key, or damaged); it is left as it is";
    return false;
  }
  loaded_ = true;
  return true;
}

bool Links::save(std::string* error) {
  if (!loaded_) {
    *error = path_ + " was not read, so it is not replaced";
    return false;
  }
  // The result of make_dirs is not checked; a folder that cannot be made shows up as the SaveLinks
  // failure.
  platform::make_dirs(folder_);
  if (!corvane::SaveLinks(path_, vault_, store_)) {
    *error = "cannot write " + path_;
    return false;
  }
  return true;
}

std::string legacy_links_path() {
  const std::string config = platform::user_config_dir();
  return config.empty() ? std::string() : config + "/corvane/ostrel-ctl/links.dat";
}

int migrate_legacy_links(const std::string& legacy_path, Links& links, std::string* error) {
  // Without a user config folder legacy_links_path gives an empty path, so there is nothing to
  // migrate.
  if (legacy_path.empty() || !platform::is_regular_file(legacy_path)) return 0;
  const std::string key_file = folder_of(legacy_path) + "/links.key";
  corvane::LinkStore legacy;
  // A legacy file that cannot be read or unprotected leaves legacy empty, moves nothing, and is
  // still removed below.
  if (auto blob = platform::read_file(legacy_path, kMaxFile)) {
    platform::SecretVault::Options o;
    o.key_file = key_file;
    o.use_keyring = false;
    platform::SecretVault vault(o);
    if (auto plain = vault.unprotect(*blob, kLegacyDescription)) {
      std::string text(plain->begin(), plain->end());
      platform::secure_zero(plain->data(), plain->size());
      parse_legacy(text, legacy);
      wipe(text);
    }
  }
  int moved = 0;
  for (const auto& c : legacy.consoles) {
    // A console the registration file already knows keeps its newer record.
    if (links.store().Find(corvane::ConsoleId(c.mac))) continue;
    if (links.store().AddOrReplace(c)) moved++;
  }
  // No save is done when nothing moved; a failed save returns before the removals, so the old file
  // and key stay for the next attempt.
  if (moved > 0 && !links.save(error)) return -1;
  // Read once: the old file goes even when it held nothing that opens, so
  // it is not read again on every command.
  platform::remove_file(legacy_path);
  platform::remove_file(key_file);
  return moved;
}

bool open_links(Links& links, std::string* error) {
  if (!links.load(error)) return false;
  // Migration runs only after a successful load, so it never saves over a registration file that
  // did not open.
  const int moved = migrate_legacy_links(legacy_links_path(), links, error);
  if (moved < 0) return false;
  // The count picks the plural: 1 prints "link", 3 prints "links".
  if (moved > 0)
    std::fprintf(stderr, "moved %d link%s of an earlier ostrel-ctl into %s\n", moved, moved == 1 ? "" : "s",
                 links.path().c_str());
  return true;
}

std::string format_mac(const std::array<std::uint8_t, 6>& mac) {
  std::string s;
  for (std::size_t i = 0; i < mac.size(); i++) {
    if (i) s += ':';
    s += platform::hex_encode({&mac[i], 1});
  }
  return s;
}

}  // namespace ctl
