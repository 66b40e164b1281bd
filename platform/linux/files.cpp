/*
 * Implements the file helpers on Linux. Whole writes go through write_fully, which carries on past
 * partial and interrupted writes. atomic_write and create_file_exclusive first write a complete,
 * fsynced temporary file beside the target with write_new_durable, then rename or link it into
 * place and fsync the folder so that the new name also survives a crash. Private files are
 * re-chmodded to 0600 after opening, because the creation mode only applies to a new file and is
 * masked by the umask.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

mode_t mode_of(FileAccess access) {
  return access == FileAccess::kPrivate ? 0600 : 0644;
}

// Any error other than EINTR fails, and so does a write that returns 0, so a write that stops
// making progress cannot spin this loop.
bool write_fully(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Takes everything before the last slash: "a/b" gives "a", "/b" gives "/", and a bare "b" gives
// ".".
std::string folder_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void sync_folder(const std::string& path) {
  UniqueFd dir(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

// Writes a new file (which must not exist) completely and flushes it to the disk.
bool write_new_durable(const std::string& path, std::span<const std::uint8_t> bytes, FileAccess access) {
  // O_NOFOLLOW refuses to write through a symlink at the temporary name; O_TRUNC empties a
  // temporary file left over from an earlier run.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode_of(access)));
  if (!fd) return false;
  // An existing file keeps its old mode and a new one has the umask applied, so only fchmod
  // guarantees exactly 0600.
  if (access == FileAccess::kPrivate && ::fchmod(fd.get(), 0600) != 0) return false;
  if (!write_fully(fd.get(), bytes)) return false;
  if (::fsync(fd.get()) != 0) return false;
  // close() is checked because some file systems report write errors only there; release() keeps
  // UniqueFd from closing the descriptor a second time.
  return ::close(fd.release()) == 0;
}

bool fail(std::string* error, const char* what) {
  if (error) *error = std::string(what) + ": " + std::strerror(errno);
  return false;
}

}  // namespace

// Missing parents are created first by recursing on the part before the last slash. A parent's
// failure is ignored because the final mkdir reports it, and losing a race to another creator
// still counts as success because the path is then a directory.
bool make_dirs(const std::string& path) {
  if (path.empty()) return false;
  if (is_directory(path)) return true;
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) make_dirs(path.substr(0, slash));
  return ::mkdir(path.c_str(), 0700) == 0 || is_directory(path);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

std::string temp_dir() {
  if (const char* t = std::getenv("TMPDIR"); t && *t && is_directory(t)) return t;
  return "/tmp";
}

std::optional<std::vector<std::uint8_t>> read_file(const std::string& path, std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    // Fails outright rather than returning a truncated file once the total would pass max_bytes;
    // an empty file gives an empty vector.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return std::nullopt;
    out.insert(out.end(), chunk, chunk + n);
  }
  return out;
}

bool write_file(const std::string& path, std::span<const std::uint8_t> bytes, FileAccess access) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode_of(access)));
  if (!fd) return false;
  if (access == FileAccess::kPrivate && ::fchmod(fd.get(), 0600) != 0) return false;
  if (!write_fully(fd.get(), bytes)) return false;
  return ::close(fd.release()) == 0;
}

bool atomic_write(const std::string& path, std::span<const std::uint8_t> bytes, FileAccess access) {
  // Because the temporary file is in the same folder, rename stays on one file system and replaces
  // path in a single step, so readers see either the old contents or the new ones.
  const std::string tmp = path + ".tmp";
  if (!write_new_durable(tmp, bytes, access) || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  sync_folder(path);
  return true;
}

bool create_file_exclusive(const std::string& path, std::span<const std::uint8_t> bytes, FileAccess access) {
  // link() refuses an existing target, so of two processes racing here exactly
  // one wins and the other reads the winner's file.
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  // The process id in the temporary name keeps racing processes from writing to the same temporary
  // file.
  bool ok = write_new_durable(tmp, bytes, access) && ::link(tmp.c_str(), path.c_str()) == 0;
  ::unlink(tmp.c_str());
  if (ok) sync_folder(path);
  return ok;
}

bool remove_file(const std::string& path) {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

int file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // Keeps only the permission and special bits, so a regular file's 0100600 becomes 0600; -1 when
  // stat fails.
  return static_cast<int>(st.st_mode & 07777);
}

bool read_file(const std::string& path, std::size_t max_bytes, std::string* out, std::string* error) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(error, "cannot be opened");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(error, "cannot be examined");
  if (!S_ISREG(st.st_mode)) {
    if (error) *error = "is not a regular file";
    return false;
  }
  // The limit is checked against the size at fstat time, and the loop below reads at most that
  // many bytes even if the file grows meanwhile.
  if (static_cast<std::size_t>(st.st_size) > max_bytes) {
    if (error) *error = "is larger than " + std::to_string(max_bytes) + " bytes";
    return false;
  }
  // Sized once, so that no reallocation leaves a stray copy of the contents behind.
  out->assign(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < out->size()) {
    const ssize_t n = ::read(fd.get(), out->data() + done, out->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(error, "cannot be read");
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out->resize(done);
  return true;
}

bool write_private_file(const std::string& path, std::string_view content, std::string* error) {
  if (atomic_write(path, {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}, FileAccess::kPrivate))
    return true;
  return fail(error, "cannot be written");
}

std::string user_config_dir() {
  // XDG_CONFIG_HOME counts only when it is an absolute path; otherwise ~/.config is used, or empty
  // when no home folder is known.
  if (const auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
  const std::string home = home_dir();
  return home.empty() ? std::string() : home + "/.config";
}

}  // namespace platform
