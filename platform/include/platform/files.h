// Files and folders: whole-file reads, direct and atomic writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

// Who may read a file this process creates.
enum class FileAccess {
  kShared,   // the usual permissions (subject to the umask)
  kPrivate,  // the current user only (0600), also when the file already existed
};

// Creates the folder and any missing parents; true when it exists afterwards.
bool make_dirs(const std::string& path);
bool is_directory(const std::string& path);
bool path_exists(const std::string& path);
// The system's temporary folder (no trailing separator).
std::string temp_dir();

// The whole file, or nothing when it is missing, unreadable or longer than max_bytes.
std::optional<std::vector<std::uint8_t>> read_file(const std::string& path, std::size_t max_bytes);

// Truncates (or creates) the file and writes the bytes.
bool write_file(const std::string& path, std::span<const std::uint8_t> bytes, FileAccess access);

// Writes "<path>.tmp", flushes it to the disk, moves it over path and flushes
// the folder, so that a crash leaves either the old or the new file whole.
// On failure the ".tmp" file is removed and the previous file is untouched.
bool atomic_write(const std::string& path, std::span<const std::uint8_t> bytes, FileAccess access);

// Creates path with the bytes only when it does not exist yet (durably, as
// atomic_write). False when it already existed or could not be written.
bool create_file_exclusive(const std::string& path, std::span<const std::uint8_t> bytes, FileAccess access);

// True when the file is gone afterwards (also when it never existed).
bool remove_file(const std::string& path);

// The permission bits of a file (e.g. 0600), or -1.
int file_mode(const std::string& path);

}  // namespace platform
