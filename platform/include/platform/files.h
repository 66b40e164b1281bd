// Whole-file reads and private writes, and the user's configuration folder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Reads a regular file of at most max_bytes into *out. On failure returns
// false and sets *error to the reason (the system's text).
bool read_file(const std::string& path, std::size_t max_bytes, std::string* out, std::string* error);

// Writes content readable by the user alone (mode 0600) through "<path>.tmp"
// and a replacing rename, so that a reader never sees half a file.
bool write_private_file(const std::string& path, std::string_view content, std::string* error);

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute
// path, else ~/.config; empty when neither is known. No trailing separator.
std::string user_config_dir();

}  // namespace platform
