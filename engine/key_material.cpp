/*
 * Finds the protocol key file, reads it with a size cap and parses it, keeping either the parsed
 * material with its path or one sentence that explains the failure for later reports. The file's
 * text is wiped after every read, whether the parse succeeded or not.
 */
#include "key_material.h"

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/secure_wipe.h"

namespace ostrel {

namespace {

// A real file is about 10 KB; anything far larger is not one.
constexpr std::size_t kMaxKeyFileBytes = 1 << 20;

constexpr const char* kSeeDocs = " Linking and sessions need it; see docs/keys.md.";

}  // namespace

KeySearch default_key_search() {
  KeySearch search;
  search.env_file = platform::env(kKeyFileEnv);
  search.exe_dir = platform::executable_dir();
  search.config_dir = platform::user_config_dir();
  return search;
}

EngineKeys EngineKeys::load(const KeySearch& search) {
  EngineKeys keys;
  std::string path;
  if (search.env_file && !search.env_file->empty()) {
    // An explicit choice is never replaced by a file found elsewhere.
    path = *search.env_file;
  } else {
    std::string looked;
    // Beside the executable first, then in the configuration folder's subfolder; an empty
    // directory is skipped, so with both empty the message names only the bare file name.
    for (const std::string& dir :
         {search.exe_dir, search.config_dir.empty() ? std::string() : search.config_dir + "/" + kKeyConfigFolder}) {
      if (dir.empty()) continue;
      const std::string candidate = dir + "/" + kKeyFileName;
      if (platform::is_regular_file(candidate)) {
        path = candidate;
        break;
      }
      // Collects every path that was tried, joined by " or ", for the error sentence.
      looked += looked.empty() ? candidate : " or " + candidate;
    }
    if (path.empty()) {
      keys.error_ = std::string("No protocol key material: ") + kKeyFileEnv + " is not set and there is no " +
                    (looked.empty() ? std::string(kKeyFileName) : looked) + "." + kSeeDocs;
      return keys;
    }
  }

  std::string text;
  std::string reason;
  if (!platform::read_file(path, kMaxKeyFileBytes, &text, &reason)) {
    // The environment variable is named only when the failing path is the one it gave.
    keys.error_ = "The protocol key material file " + path +
                  (path == search.env_file.value_or("") ? std::string(" (named by ") + kKeyFileEnv + ")" : "") + " " +
                  reason + "." + kSeeDocs;
    platform::secure_wipe(text.data(), text.size());
    return keys;
  }
  // Parsed into a fresh object that is kept only on success, so material() stays null after any
  // failure.
  auto material = std::make_unique<quorin::QuorinKeyMaterial>();
  if (quorin::key_material_parse(text, path, material.get(), &reason) == quorin::QUORIN_ERR_SUCCESS) {
    keys.material_ = std::move(material);
    keys.path_ = path;
  } else {
    keys.error_ = "Bad protocol key material: " + reason + "." + kSeeDocs;
  }
  platform::secure_wipe(text.data(), text.size());
  return keys;
}

}  // namespace ostrel
