#include "remote/rudp_socket.h"

#include <cerrno>

#include "diagnostics_record.h"

namespace quorin {

namespace {

constexpr int kMaxSpuriousRetries = 1000;

}  // namespace

RudpSocketTransport::RudpSocketTransport(platform::UdpSocket socket, const QuorinLog* log)
    : socket_(std::move(socket)), log_(log) {
  if (!stop_.valid()) QUORIN_LOGE(log_, "Rudp failed initializing, failed creating stop pipe");
}

std::unique_ptr<RudpSocketTransport> RudpSocketTransport::borrow(int fd, platform::AddrFamily family,
                                                                 const QuorinLog* log) {
  auto transport = std::make_unique<RudpSocketTransport>(platform::UdpSocket::adopt(fd, family), log);
  transport->borrowed_ = true;
  return transport;
}

RudpSocketTransport::~RudpSocketTransport() {
  if (borrowed_) socket_.release();
}

QuorinError RudpSocketTransport::wait(const platform::CancelToken* event, int timeout_ms) {
  if (!socket_.valid()) return QUORIN_ERR_DISCONNECTED;
  // The caller's event only: whoever stops the transport also sets it, and a
  // stopped transport's receive() reports the stop.
  switch (platform::wait_readable(socket_.fd(), event, timeout_ms)) {
    case platform::WaitResult::kReady: return QUORIN_ERR_SUCCESS;
    case platform::WaitResult::kCanceled: return QUORIN_ERR_CANCELED;
    case platform::WaitResult::kTimeout: return QUORIN_ERR_TIMEOUT;
    case platform::WaitResult::kError: QUORIN_LOGE(log_, "Rudp select failed: %d", errno); return QUORIN_ERR_NETWORK;
  }
  return QUORIN_ERR_NETWORK;
}

QuorinError RudpSocketTransport::send(std::span<const std::uint8_t> datagram) {
  if (!socket_.valid()) return QUORIN_ERR_DISCONNECTED;
  const int err = socket_.send(datagram);
  if (err != 0) {
    QUORIN_LOGE(log_, "Rudp raw failed to send packet: %d", err);
    return QUORIN_ERR_NETWORK;
  }
  return QUORIN_ERR_SUCCESS;
}

QuorinError RudpSocketTransport::receive(std::size_t max_size, int timeout_ms, std::vector<std::uint8_t>& out) {
  if (!socket_.valid()) return QUORIN_ERR_DISCONNECTED;
  out.resize(max_size);
  for (int retries = 0;; ++retries) {
    switch (platform::wait_readable(socket_.fd(), &stop_, timeout_ms)) {
      case platform::WaitResult::kReady: break;
      case platform::WaitResult::kCanceled: return QUORIN_ERR_CANCELED;
      case platform::WaitResult::kTimeout: return QUORIN_ERR_TIMEOUT;
      case platform::WaitResult::kError: QUORIN_LOGE(log_, "Rudp select failed: %d", errno); return QUORIN_ERR_NETWORK;
    }
    int error = 0;
    // The self-test stands in for a spurious wake-up here, without reading.
    const bool simulated = diagnostics_take_simulated_would_block();
    const long n = simulated ? -1 : socket_.recv(out, &error);
    if (n >= 0) {
      out.resize(static_cast<std::size_t>(n));
      return QUORIN_ERR_SUCCESS;
    }
    // The system fills the buffer before it reports the datagram too long:
    // its start is what we read.
    if (!simulated && platform::socket_error_message_too_long(error)) return QUORIN_ERR_SUCCESS;
    // A readable socket with nothing to read: a checksum-failed datagram
    // was dropped after the wake-up. Wait again, a bounded number of times.
    if ((simulated || platform::socket_error_would_block(error)) && retries < kMaxSpuriousRetries) {
      diagnostics_count_spurious_wakeup();
      continue;
    }
    QUORIN_LOGE(log_, "Rudp recv failed: %d", error);
    return QUORIN_ERR_NETWORK;
  }
}

}  // namespace quorin
