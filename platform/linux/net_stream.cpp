/*
 * Provides TCP client and listener streams whose every blocking step is bounded by a timeout and a
 * cancel token, plus two helpers for a connected UDP socket. All descriptors are non-blocking:
 * each call first tries the system call, and on EAGAIN waits through poll_until for readiness
 * before trying again. A Deadline computed once per call bounds the total time over all retries,
 * and recv_exact passes its remaining time down to recv_some. Errors come back as errno values,
 * with ECANCELED, ETIMEDOUT and EIO added for the wait outcomes.
 */
#include "platform/net_stream.h"

#include "sockaddr_native.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

using native::native_family;
using native::to_native;

namespace {

// Waits for fd, or the token; 0, ETIMEDOUT, ECANCELED or EIO.
int wait_for(int fd, WaitFor what, const CancelToken* cancel, const Deadline& deadline) {
  switch (poll_until(fd, what, cancel, deadline)) {
    case WaitResult::kReady: return 0;
    case WaitResult::kCanceled: return ECANCELED;
    case WaitResult::kTimeout: return ETIMEDOUT;
    case WaitResult::kError: break;
  }
  // Any result outside the listed cases also falls through to EIO.
  return EIO;
}

}  // namespace

TcpStream TcpStream::connect(const SockAddr& to, int timeout_ms, const CancelToken* cancel, int* error) {
  // Created non-blocking so connect returns at once and the wait below can enforce the timeout and
  // cancel token.
  UniqueFd fd(::socket(native_family(to.family), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    *error = errno;
    return {};
  }
  sockaddr_storage ss;
  const socklen_t len = to_native(to, &ss);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) {
      *error = errno;
      return {};
    }
    // A pending connect becomes writable once it finishes, whether it succeeded or failed;
    // SO_ERROR then gives the outcome.
    if (const int w = wait_for(fd.get(), WaitFor::kWrite, cancel, Deadline::after_ms(timeout_ms)); w != 0) {
      *error = w;
      return {};
    }
    int so_error = 0;
    socklen_t so_len = sizeof(so_error);
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &so_len);
    if (so_error != 0) {
      *error = so_error;
      return {};
    }
  }
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  *error = 0;
  // Failures return a default TcpStream; error is always written, and 0 means success.
  return TcpStream(std::move(fd));
}

int TcpStream::send_all(std::span<const std::uint8_t> data, int timeout_ms, const CancelToken* cancel) {
  // The deadline is set once, so timeout_ms bounds the whole send, not each wait.
  const Deadline deadline = Deadline::after_ms(timeout_ms);
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    const ssize_t n = ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    if (const int w = wait_for(fd_.get(), WaitFor::kWrite, cancel, deadline); w != 0) return w;
  }
  return 0;
}

long TcpStream::recv_some(std::span<std::uint8_t> buf, int timeout_ms, const CancelToken* cancel, int* error) {
  const Deadline deadline = Deadline::after_ms(timeout_ms);
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    // Returns as soon as any bytes arrive; 0 means the peer shut the stream down in order.
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      *error = errno;
      return -1;
    }
    if (const int w = wait_for(fd_.get(), WaitFor::kRead, cancel, deadline); w != 0) {
      *error = w;
      return -1;
    }
  }
}

int TcpStream::recv_exact(std::span<std::uint8_t> buf, int timeout_ms, const CancelToken* cancel) {
  const Deadline deadline = Deadline::after_ms(timeout_ms);
  std::size_t done = 0;
  while (done < buf.size()) {
    int error = 0;
    // Each call gets only the time left on the shared deadline; for example, filling 10 bytes from
    // reads of 4 and then 6 must finish within one timeout_ms in total.
    const long n = recv_some(buf.subspan(done), deadline.left_ms(), cancel, &error);
    if (n < 0) return error;
    // The peer closed before buf was full; the bytes already read stay in buf.
    if (n == 0) return EPIPE;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

std::optional<SockAddr> TcpStream::peer_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  SockAddr a;
  if (!native::from_native(reinterpret_cast<const sockaddr*>(&ss), len, &a)) return std::nullopt;
  return a;
}

TcpListener TcpListener::listen(const SockAddr& local, int* error) {
  TcpListener l;
  UniqueFd fd(::socket(native_family(local.family), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    *error = errno;
    return l;
  }
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_storage ss;
  const socklen_t len = to_native(local, &ss);
  // The backlog of 8 bounds how many finished connections can wait for accept.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), 8) != 0) {
    *error = errno;
    return l;
  }
  *error = 0;
  l.fd_ = std::move(fd);
  return l;
}

TcpStream TcpListener::accept(const CancelToken* cancel, int timeout_ms, SockAddr* peer, int* error) {
  const Deadline deadline = Deadline::after_ms(timeout_ms);
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    // Accepted streams are non-blocking too, matching those made by connect.
    const int fd = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      // A peer address that cannot be converted is ignored; the connection is still returned.
      if (peer) native::from_native(reinterpret_cast<const sockaddr*>(&ss), len, peer);
      *error = 0;
      return TcpStream(UniqueFd(fd));
    }
    // ECONNABORTED means a pending connection went away before accept took it, so the loop waits
    // for the next one.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      *error = errno;
      return {};
    }
    if (const int w = wait_for(fd_.get(), WaitFor::kRead, cancel, deadline); w != 0) {
      *error = w;
      return {};
    }
  }
}

int udp_connect(const UdpSocket& socket, const SockAddr& to) {
  sockaddr_storage ss;
  const socklen_t len = to_native(to, &ss);
  return ::connect(socket.fd(), reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : errno;
}

int udp_send(const UdpSocket& socket, std::span<const std::uint8_t> data) {
  const ssize_t n = ::send(socket.fd(), data.data(), data.size(), MSG_NOSIGNAL);
  // Unlike UdpSocket::send, any non-negative count counts as success, so a short send is not
  // reported.
  return n >= 0 ? 0 : errno;
}

}  // namespace platform
