// The per-user data folder that holds every file the launcher keeps.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// $XDG_DATA_HOME/Corvane (when that variable is an absolute path of 1 to 519
// characters), else ~/.local/share/Corvane, else Corvane in the temporary
// folder. Created (with missing parents) on every call; a failure to create
// it is left to the file operations that follow.
std::string DataFolder();

// The path of a named file in the data folder.
std::string DataFile(std::string_view name);

}  // namespace corvane
