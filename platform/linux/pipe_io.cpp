#include "platform/pipe_io.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/poll_wait.h"

namespace platform {

long read_some(int fd, std::span<std::uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

bool write_all(int fd, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

PipePair make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

CancelToken::CancelToken() {
  PipePair p = make_pipe();
  read_ = std::move(p.read);
  write_ = std::move(p.write);
}

void CancelToken::cancel() {
  // Closing the write end makes the read end readable (end of file) for
  // every poller, now and later.
  write_.reset();
}

long read_some(int fd, std::span<std::uint8_t> buf, const CancelToken& cancel) {
  // A cancel wins even over data already waiting: a cancelled reader gives up promptly.
  switch (poll_until(fd, WaitFor::kRead, &cancel, Deadline::none())) {
    case WaitResult::kReady: return read_some(fd, buf);
    case WaitResult::kCanceled: return 0;
    case WaitResult::kTimeout:
    case WaitResult::kError: break;
  }
  return -1;
}

std::size_t raise_pipe_buffer(int fd, std::size_t want) {
  if (::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(want)) < 0) {
    // Unprivileged processes are capped at the system's pipe-max-size.
    if (FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
      long max = 0;
      if (std::fscanf(f, "%ld", &max) == 1 && max > 0 && static_cast<std::size_t>(max) < want)
        ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(max));
      std::fclose(f);
    }
  }
  const int size = ::fcntl(fd, F_GETPIPE_SZ);
  return size > 0 ? static_cast<std::size_t>(size) : 0;
}

void ignore_broken_pipe_signal() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace platform
