/*
 * Small lookups on the running process and the file system, each returning an empty string or
 * nullopt instead of failing.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

namespace platform {

std::string executable_path() {
  std::vector<char> buf(PATH_MAX);
  // readlink does not terminate its result, so the returned length builds the string.
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::string executable_dir() {
  const std::string path = executable_path();
  const auto slash = path.find_last_of('/');
  // An empty path from a failed readlink has no slash and also gives an empty directory.
  if (slash == std::string::npos) return {};
  return path.substr(0, slash);
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string home_dir() {
  // An empty HOME counts as unset, so the password database is asked next.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string full_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return {};
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace platform
