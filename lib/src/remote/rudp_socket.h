// RUDP's transport on a UDP socket already connected to the console, with
// the stop event that ends a waiting receive.
//
// Thread-safety: one thread receives at a time; send may come from any
// thread; stop may be called from any thread.
#pragma once

#include <memory>

#include "platform/net_socket.h"
#include "platform/pipe_io.h"
#include "remote/rudp.h"

namespace quorin {

class RudpSocketTransport : public RudpTransport {
 public:
  RudpSocketTransport(platform::UdpSocket socket, const QuorinLog* log);
  // Over a socket that stays its owner's (a punched path closes with its
  // hole-punching session): it is given back, not closed.
  static std::unique_ptr<RudpSocketTransport> borrow(int fd, platform::AddrFamily family, const QuorinLog* log);
  ~RudpSocketTransport() override;
  RudpSocketTransport(const RudpSocketTransport&) = delete;
  RudpSocketTransport& operator=(const RudpSocketTransport&) = delete;
  // False (after its log line) when the stop event could not be made.
  bool ok() const { return stop_.valid(); }
  // Wakes a waiting receive, which returns CANCELED from then on.
  void stop() { stop_.cancel(); }

  QuorinError send(std::span<const std::uint8_t> datagram) override;
  QuorinError receive(std::size_t max_size, int timeout_ms, std::vector<std::uint8_t>& out) override;
  QuorinError wait(const platform::CancelToken* event, int timeout_ms) override;

 private:
  platform::UdpSocket socket_;
  bool borrowed_ = false;
  const QuorinLog* log_;
  platform::CancelToken stop_;
};

}  // namespace quorin
