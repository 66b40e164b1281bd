/*
 * Raises the process's open-descriptor limit toward a wanted count, and counts the descriptors it
 * holds by listing /proc/self/fd.
 */
#include "platform/file_limit.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>

namespace platform {

std::size_t raise_open_file_limit(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // The soft limit can only rise as far as the hard limit: wanting 100000 under a hard limit of
  // 4096 asks for 4096, and a refused raise returns the old soft limit.
  const rlim_t target = std::min<rlim_t>(static_cast<rlim_t>(wanted), limit.rlim_max);
  if (target > limit.rlim_cur) {
    rlimit raised = limit;
    raised.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t open_file_count() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // The directory's own descriptor was counted while it was open.
  return count > 0 ? count - 1 : 0;
}

}  // namespace platform
