// The consoles linked on this PC, shared with the launcher: ostrel-ctl reads
// and writes the launcher's registration.dat in the launcher's data folder,
// protected the launcher's way, so a console linked by either shows in both.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "link_store.h"
#include "platform/secret_vault.h"

namespace ctl {

class Links {
 public:
  // path: the registration file; empty for the launcher's. Its folder is the
  // data folder whose protection it uses, the launcher's way.
  explicit Links(const std::string& path);
  // The same with the protection given (tests keep away from the keyring).
  Links(const std::string& path, const platform::SecretVault::Options& vault);
  Links(const Links&) = delete;
  Links& operator=(const Links&) = delete;

  // Loads the file. False, with *error, when a file exists but does not open:
  // then nothing may be saved over it (it may hold the launcher's links under
  // a key this process cannot reach).
  bool load(std::string* error);
  // Protected and atomic.
  bool save(std::string* error);

  corvane::LinkStore& store() { return store_; }
  const std::string& path() const { return path_; }
  const std::string& folder() const { return folder_; }

 private:
  std::string path_;
  std::string folder_;
  platform::SecretVault vault_;
  corvane::LinkStore store_;
  bool loaded_ = false;
};

// The file earlier versions of ostrel-ctl kept their links in.
std::string legacy_links_path();

// Moves the links of an earlier ostrel-ctl's file (and its key file beside
// it) into links and deletes both once links are saved. Returns the number
// of links moved; -1 with *error when they could not be saved (the old file
// then stays). Nothing to do when the file is absent.
int migrate_legacy_links(const std::string& legacy_path, Links& links, std::string* error);

// The launcher's registration file, loaded, with an earlier ostrel-ctl's
// links moved in; false with *error (printable) on failure.
bool open_links(Links& links, std::string* error);

std::string format_mac(const std::array<std::uint8_t, 6>& mac);

}  // namespace ctl
