// TCP streams and connected UDP sockets, with waits that a cancel token can end.
//
// Calls report 0 or the system's error number; a wait that the token ends
// reports ECANCELED and one that runs out of time ETIMEDOUT.
#pragma once

#include <cstdint>
#include <span>

#include "platform/net_socket.h"
#include "platform/pipe_io.h"
#include "platform/unique_fd.h"

namespace platform {

class TcpStream {
 public:
  TcpStream() = default;
  explicit TcpStream(UniqueFd fd) : fd_(std::move(fd)) {}

  // Connects without blocking longer than timeout_ms. An invalid stream on
  // failure, with *error set.
  static TcpStream connect(const SockAddr& to, int timeout_ms, const CancelToken* cancel, int* error);

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // Sends every byte within timeout_ms.
  int send_all(std::span<const std::uint8_t> data, int timeout_ms, const CancelToken* cancel);
  // Waits up to timeout_ms for data: the count, 0 when the peer closed, or -1 with *error set.
  long recv_some(std::span<std::uint8_t> buf, int timeout_ms, const CancelToken* cancel, int* error);
  // Receives exactly buf.size() bytes within timeout_ms (0, or an error; EPIPE when the peer closed early).
  int recv_exact(std::span<std::uint8_t> buf, int timeout_ms, const CancelToken* cancel);
  std::optional<SockAddr> peer_address() const;
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

class TcpListener {
 public:
  // Listens on local (address reuse on). An invalid listener on failure, with *error set.
  static TcpListener listen(const SockAddr& local, int* error);
  bool valid() const { return fd_.valid(); }
  // Waits for one connection; an invalid stream when the wait ends otherwise (*error set).
  TcpStream accept(const CancelToken* cancel, int timeout_ms, SockAddr* peer, int* error);

 private:
  UniqueFd fd_;
};

// A UDP socket with a fixed peer: datagrams go to it with udp_send, and only its datagrams arrive.
int udp_connect(const UdpSocket& socket, const SockAddr& to);
int udp_send(const UdpSocket& socket, std::span<const std::uint8_t> data);

}  // namespace platform
