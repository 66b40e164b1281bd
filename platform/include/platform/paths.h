// File-system and environment look-ups.
#pragma once

#include <optional>
#include <string>

namespace platform {

// Full path of the running program, or empty.
std::string executable_path();
// Folder of the running program (no trailing separator), or empty.
std::string executable_dir();
// The variable's value when it is set, else nothing.
std::optional<std::string> env(const char* name);
// The user's home folder, or empty.
std::string home_dir();
bool is_regular_file(const std::string& path);
// An absolute, normalised form of an existing path; empty when it cannot be resolved.
std::string full_path(const std::string& path);

}  // namespace platform
