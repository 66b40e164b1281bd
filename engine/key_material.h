// Finding and loading the protocol key material at engine start.
//
// A missing or bad file is not fatal: the engine runs on, and the operations
// that need the material (linking, sessions) report the remembered error,
// which names where the engine looked. Loaded once on the main thread, then
// only read.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "quorin/key_material.h"

namespace ostrel {

inline constexpr const char* kKeyFileEnv = "OSE_KEY_FILE";
inline constexpr const char* kKeyFileName = "quorin-keys.txt";
inline constexpr const char* kKeyConfigFolder = "corvane";

// Where to look, in order: the file OSE_KEY_FILE names (and only it, when
// set), else kKeyFileName beside the engine, else in <config_dir>/corvane.
struct KeySearch {
  std::optional<std::string> env_file;
  std::string exe_dir;
  std::string config_dir;
};

// The search of the running engine: its environment, its folder, the user's configuration folder.
KeySearch default_key_search();

class EngineKeys {
 public:
  static EngineKeys load(const KeySearch& search);

  // The material, or null when it could not be loaded.
  const quorin::QuorinKeyMaterial* material() const { return material_.get(); }
  // Why there is no material; empty when it loaded.
  const std::string& error() const { return error_; }
  // The file it came from; empty when it did not load.
  const std::string& path() const { return path_; }

 private:
  std::unique_ptr<quorin::QuorinKeyMaterial> material_;
  std::string error_;
  std::string path_;
};

}  // namespace ostrel
