/*
 * Waits until one descriptor is readable or writable, a cancel token fires, or the deadline
 * passes, retrying polls cut short by signals.
 */
#include "platform/poll_wait.h"

#include <poll.h>

#include <cerrno>

namespace platform {

WaitResult poll_until(int fd, WaitFor what, const CancelToken* cancel, const Deadline& deadline) {
  const short events = what == WaitFor::kRead ? POLLIN : POLLOUT;
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {cancel ? cancel->wait_fd() : -1, POLLIN, 0}};
    const int r = ::poll(fds, cancel ? 2 : 1, deadline.left_ms());
    if (r < 0) {
      if (errno == EINTR) continue;
      return WaitResult::kError;
    }
    // The cancel is checked first, so it wins even when the descriptor is also ready.
    if (cancel && fds[1].revents) return WaitResult::kCanceled;
    if (fds[0].revents & POLLNVAL) return WaitResult::kError;
    if (fds[0].revents & (events | POLLERR | POLLHUP)) return WaitResult::kReady;
    if (r == 0) return WaitResult::kTimeout;
  }
}

}  // namespace platform
