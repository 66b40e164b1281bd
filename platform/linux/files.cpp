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

bool fail(std::string* error, const char* what) {
  if (error) *error = std::string(what) + ": " + std::strerror(errno);
  return false;
}

}  // namespace

bool read_file(const std::string& path, std::size_t max_bytes, std::string* out, std::string* error) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(error, "cannot be opened");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(error, "cannot be examined");
  if (!S_ISREG(st.st_mode)) {
    if (error) *error = "is not a regular file";
    return false;
  }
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
  const std::string tmp = path + ".tmp";
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return fail(error, "cannot be created");
    std::size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fail(error, "cannot be written");
        ::unlink(tmp.c_str());
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) {
      fail(error, "cannot be flushed");
      ::unlink(tmp.c_str());
      return false;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    fail(error, "cannot be replaced");
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::string user_config_dir() {
  if (const auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
  const std::string home = home_dir();
  return home.empty() ? std::string() : home + "/.config";
}

}  // namespace platform
