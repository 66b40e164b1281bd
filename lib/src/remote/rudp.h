// An RUDP connection over one datagram transport already connected to the
// console: message counters, the sends of each message, receiving and
// parsing, the request/response exchange, and the send buffer of Ctrl
// Messages.
//
// Thread-safety: sends may come from any thread (the counter has its own
// mutex); only one thread receives at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/pipe_io.h"
#include "quorin/error.h"
#include "quorin/log.h"
#include "remote/rudp_message.h"
#include "remote/rudp_send_buffer.h"

namespace quorin {

// What RUDP needs of a socket. The socket transport waits on the socket and
// a stop event; tests plug in a pipe.
class RudpTransport {
 public:
  virtual ~RudpTransport() = default;
  // One datagram. NETWORK when the write fails, DISCONNECTED without a socket.
  virtual QuorinError send(std::span<const std::uint8_t> datagram) = 0;
  // Waits up to timeout_ms for one datagram and reads at most max_size bytes
  // of it. TIMEOUT, CANCELED on the stop event, NETWORK on other failures.
  virtual QuorinError receive(std::size_t max_size, int timeout_ms, std::vector<std::uint8_t>& out) = 0;
  // Waits up to timeout_ms (-1: no limit) until a datagram can be read or
  // `event` is set: SUCCESS when readable, CANCELED on the event or the stop
  // event, TIMEOUT, NETWORK on other failures. Transports that cannot wait
  // report readable at once, so that receive() does the waiting.
  virtual QuorinError wait(const platform::CancelToken* event, int timeout_ms) {
    (void)event;
    (void)timeout_ms;
    return QUORIN_ERR_SUCCESS;
  }
};

inline constexpr int kRudpReceiveTimeoutMs = 1000;
inline constexpr std::size_t kRudpExchangeBufferSize = 1500;

struct RudpOptions {
  // Tests pin the values that are otherwise drawn at random.
  std::optional<std::uint16_t> first_counter;
  std::optional<std::uint32_t> init_value;
  RudpSendBuffer::ClockFn now_ms;
};

class Rudp {
 public:
  // rudp_create: nullptr (after its log line) when the send buffer's thread
  // cannot start.
  static std::unique_ptr<Rudp> create(RudpTransport& transport, const QuorinLog* log, RudpOptions options = {});
  // Constructs without starting the send buffer's thread.
  Rudp(RudpTransport& transport, const QuorinLog* log, RudpOptions options = {});
  ~Rudp();
  Rudp(const Rudp&) = delete;
  Rudp& operator=(const Rudp&) = delete;

  QuorinError send_init();
  QuorinError send_cookie(std::span<const std::uint8_t> cookie);
  QuorinError send_session_message(std::uint16_t ack_counter, std::span<const std::uint8_t> payload);
  QuorinError send_ctrl_message(std::span<const std::uint8_t> frame);
  QuorinError send_ack(std::uint16_t ack_counter);
  QuorinError send_switch_to_stream();

  // Waits up to 1000 ms for one datagram and parses it.
  QuorinError receive(std::size_t buffer_size, std::vector<RudpMessage>& out);
  // The Ctrl thread's split of receive(): a wait on the socket or its own
  // event, then receive() once the socket is readable.
  QuorinError wait(const platform::CancelToken* event, int timeout_ms) { return transport_.wait(event, timeout_ms); }
  // The request/response helper: sends send_type and waits for a message of
  // expect_type with at least min_data_size bytes of data, up to `tries` times.
  QuorinError exchange(RudpMessage& out, std::uint16_t send_type, std::span<const std::uint8_t> data,
                       std::uint16_t ack_counter, std::uint16_t expect_type, std::size_t min_data_size,
                       std::uint64_t tries);
  // Removes the acknowledged entries from the send buffer.
  void ack_received(std::uint16_t counter);

  RudpSendBuffer& send_buffer() { return send_buffer_; }
  std::uint16_t local_counter();

 private:
  std::uint16_t take_counter();
  QuorinError send_raw(std::span<const std::uint8_t> datagram);
  QuorinError send_message(std::uint16_t type, std::span<const std::uint8_t> data);

  RudpTransport& transport_;
  const QuorinLog* log_;
  std::mutex counter_mutex_;
  std::uint16_t local_counter_;
  std::uint32_t init_value_;
  RudpSendBuffer send_buffer_;  // last: its thread stops before the rest goes
};

enum class RudpAfterReply {
  close,  // registration and session request: Ack, then the console's Finish
  keep,   // the Ctrl channel: acknowledge the reply and keep the connection
};

// The steps of rudp_request, to tell where one failed.
enum class RudpRequestStep { init, cookie, request, close };

// The connection sequence around one HTTP-style request: Init, Cookie, the
// request in a Session Message, then closing or keeping the connection.
// `reply` gets the Ctrl Message's data after its counter; `ack_counter` the
// counter the Ctrl channel acknowledges next; `failed_step` the step a failure
// stopped at (with `close`, the reply is already there).
QuorinError rudp_request(Rudp& rudp, std::span<const std::uint8_t> request, std::vector<std::uint8_t>& reply,
                         RudpAfterReply after, std::uint16_t* ack_counter = nullptr,
                         RudpRequestStep* failed_step = nullptr);

}  // namespace quorin
