/*
 * Implements single-instance support: an exclusive flock on a lock file marks the running
 * instance, and a Unix stream socket carries one 32-bit word to it from a later launch. send_word
 * connects and sends four little-endian bytes. WordListener accepts one connection at a time,
 * checks that the peer is the same user and reads exactly those four bytes.
 */
#include "platform/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/poll_wait.h"

namespace platform {

namespace {

// Fails for an empty path, or for one that does not fit in sun_path together with its terminating
// NUL.
bool make_address(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Reads exactly size bytes, waiting at most timeout_ms for all of them.
bool read_exact(int fd, std::uint8_t* out, std::size_t size, int timeout_ms) {
  const Deadline deadline = Deadline::after_ms(timeout_ms);
  std::size_t done = 0;
  while (done < size) {
    // All reads share one deadline, so a peer that sends a byte at a time still gets only
    // timeout_ms in total.
    if (poll_until(fd, WaitFor::kRead, nullptr, deadline) != WaitResult::kReady) return false;
    const ssize_t n = ::recv(fd, out + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

InstanceLock::Result InstanceLock::acquire(const std::string& path, InstanceLock* out) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return Result::kFailed;
  // With LOCK_NB a second instance gets EWOULDBLOCK at once instead of waiting. The lock lasts as
  // long as the descriptor stays open, and the kernel drops it when the process ends.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? Result::kHeldElsewhere : Result::kFailed;
  }
  out->fd_ = std::move(fd);
  return Result::kAcquired;
}

WordListener WordListener::listen(const std::string& path) {
  WordListener l;
  sockaddr_un addr{};
  if (!make_address(path, &addr)) return l;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return l;
  ::unlink(path.c_str());
  // A socket file left by an earlier run was unlinked just before this, because bind refuses a
  // path that already exists.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return l;
  ::chmod(path.c_str(), 0600);
  if (::listen(fd.get(), 8) != 0) {
    ::unlink(path.c_str());
    return l;
  }
  l.fd_ = std::move(fd);
  l.path_ = path;
  return l;
}

WordListener::~WordListener() {
  // Only a listener that bound successfully owns its socket file, so only such a listener removes
  // it.
  if (fd_.valid()) ::unlink(path_.c_str());
}

std::optional<std::uint32_t> WordListener::next_word(const CancelToken& cancel, int timeout_ms) {
  for (;;) {
    if (poll_until(fd_.get(), WaitFor::kRead, &cancel, Deadline::none()) != WaitResult::kReady) return std::nullopt;
    UniqueFd peer(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // A failed accept, a peer of another user or a short or slow message drops only that
    // connection, and the loop waits for the next one.
    if (!peer) continue;
    // Only the same user can reach the socket (0600 in a private folder);
    // a peer of another user would still be refused here.
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) continue;
    std::uint8_t b[4];
    if (!read_exact(peer.get(), b, sizeof(b), timeout_ms)) continue;
    // Little-endian, matching send_word: the bytes 01 00 00 00 give 1.
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  }
}

bool send_word(const std::string& path, std::uint32_t word) {
  sockaddr_un addr{};
  if (!make_address(path, &addr)) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                             static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
  std::size_t done = 0;
  while (done < sizeof(b)) {
    // MSG_NOSIGNAL turns a vanished listener into an EPIPE error instead of a SIGPIPE.
    const ssize_t n = ::send(fd.get(), b + done, sizeof(b) - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace platform
