// The per-user data folder that holds every file the launcher keeps.
#pragma once

#include <string>
#include <string_view>

#include "platform/secret_vault.h"

namespace corvane {

// $XDG_DATA_HOME/Corvane (when that variable is an absolute path of 1 to 519
// characters), else ~/.local/share/Corvane, else Corvane in the temporary
// folder. Created (with missing parents) on every call; a failure to create
// it is left to the file operations that follow.
std::string DataFolder();

// The path of a named file in the data folder.
std::string DataFile(std::string_view name);

// How the files of a data folder are protected: the session keyring scoped to
// the folder, else the key file "protect.key" in it. Every program that reads
// or writes the folder's protected files uses these, so each opens the
// others' files.
platform::SecretVault::Options DataVaultOptions(const std::string& folder);

}  // namespace corvane
