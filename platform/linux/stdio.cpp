/*
 * Keeps the original stdout for frame output on a close-on-exec copy numbered 3 or above, then
 * points descriptor 1 at /dev/null so stray prints cannot corrupt the frames. When stdin is not
 * open, it claims nothing.
 */
#include "platform/stdio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace platform {

FrameStdio claim_frame_stdio() {
  FrameStdio io;
  if (::fcntl(STDIN_FILENO, F_GETFD) < 0) return io;
  io.input = STDIN_FILENO;
  io.output.reset(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!io.output) return io;

  std::fflush(stdout);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDOUT_FILENO);
    ::close(null_fd);
  }
  return io;
}

}  // namespace platform
