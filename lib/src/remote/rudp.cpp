/*
 * Runs one RUDP connection on top of an RudpTransport. Every outgoing message takes the next value
 * of one 16-bit counter, is framed by the rudp_message builders and is written through send_raw.
 * Ctrl Messages are also kept by the send buffer and resent until the console acknowledges them.
 * exchange repeats a send and a receive until a message with the wanted subtype arrives.
 * rudp_request chains three exchanges (Init, Cookie, request) and then either acknowledges the
 * reply or waits for the console's Finish.
 */
#include "remote/rudp.h"

#include <array>
#include <cstdio>

#include "quorin/random.h"

namespace quorin {

namespace {

// Counters start in 511..24574 so that neither side sees a wrap soon.
std::uint16_t random_first_counter() {
  // Example: a draw of 0x5E00 gives 0 + 511 = 511, and a draw of 0x5DFF gives 24063 + 511 = 24574.
  return static_cast<std::uint16_t>(random_u32() % 0x5E00 + 511);
}

// Pairs each type that exchange accepts as expect_type with the wording of its retry log line;
// exchange rejects any type missing here.
struct Expectation {
  std::uint16_t type;
  const char* text;  // as in "Expected %s.\nReceived unexpected ..."
};

constexpr Expectation kExpectations[] = {
    {RUDP_INIT_RESPONSE, "INIT RESPONSE with subtype 0xD0"},
    {RUDP_COOKIE_RESPONSE, "COOKIE RESPONSE with subtype 0xA0"},
    {RUDP_CTRL_MESSAGE, "CTRL MESSAGE with subtype 0x2 or 0x36"},
    {RUDP_FINISH, "FINISH MESSAGE with subtype 0xC0 "},
};

// Matches on the subtype, which the parser takes from the first byte of the type field, so a type
// of 0xD000 arrives as subtype 0xD0. With the Ctrl mask, 0x36 & 0x0B and 0x02 & 0x0B both give
// 0x02, while 0x0A gives 0x0A and fails.
bool subtype_matches(std::uint16_t expect_type, std::uint8_t subtype) {
  switch (expect_type) {
    case RUDP_INIT_RESPONSE: return subtype == 0xD0;
    case RUDP_COOKIE_RESPONSE: return subtype == 0xA0;
    // The console varies the flag bits of its Ctrl Messages (0x02, 0x36, ...).
    case RUDP_CTRL_MESSAGE: return (subtype & 0x0B) == 0x02;
    case RUDP_FINISH: return subtype == 0xC0;
    default: return false;
  }
}

void log_message_type(const QuorinLog* log, std::uint16_t type) {
  if (const char* name = rudp_type_name(type))
    QUORIN_LOGI(log, "Message Type: %s", name);
  else
    QUORIN_LOGI(log, "Unknown Message Type: %04x", type);
}

void dump_message(const QuorinLog* log, const RudpMessage& msg) {
  QUORIN_LOGI(log, "-------------RUDP MESSAGE------------");
  log_message_type(log, msg.type);
  QUORIN_LOGI(log, "Rudp Message Subtype: 0x%02x", msg.subtype);
  QUORIN_LOGI(log, "Rudp Message Size: %02x", msg.length);
  QUORIN_LOGI(log, "Rudp Message Data Size: %zu", msg.data.size());
  QUORIN_LOGI(log, "-----Rudp Message Data ---");
  quorin_log_hexdump(log, QUORIN_LOG_INFO, msg.data.data(), msg.data.size());
  QUORIN_LOGI(log, "Rudp Message Remote Counter: %u", static_cast<unsigned>(msg.remote_counter));
}

}  // namespace

// Starts the resend thread only after construction; if it fails, the object is destroyed here and
// the caller gets nullptr.
std::unique_ptr<Rudp> Rudp::create(RudpTransport& transport, const QuorinLog* log, RudpOptions options) {
  auto rudp = std::make_unique<Rudp>(transport, log, std::move(options));
  if (rudp->send_buffer_.start() != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "Rudp failed initializing, failed creating send buffer");
    return nullptr;
  }
  return rudp;
}

// send_buffer_ is built after transport_ and log_, which its callback reaches through send_raw.
// Each option left empty falls back to a random draw, or for now_ms to the buffer's default clock.
Rudp::Rudp(RudpTransport& transport, const QuorinLog* log, RudpOptions options)
    : transport_(transport),
      log_(log),
      local_counter_(options.first_counter ? *options.first_counter : random_first_counter()),
      init_value_(options.init_value ? *options.init_value : random_u32() + 0x8000),
      send_buffer_(
          log, [this](std::span<const std::uint8_t> datagram) { send_raw(datagram); }, std::move(options.now_ms)) {}

// Stops the resend thread before any member is destroyed, because that thread calls send_raw on
// this object.
Rudp::~Rudp() {
  send_buffer_.stop();
}

// Returns the current value and then advances it, so no two counted sends share a number; after
// 65535 the counter wraps to 0.
std::uint16_t Rudp::take_counter() {
  std::lock_guard lock(counter_mutex_);
  return local_counter_++;
}

// Reads without advancing, so an Ack carries the next counter but uses none up.
std::uint16_t Rudp::local_counter() {
  std::lock_guard lock(counter_mutex_);
  return local_counter_;
}

QuorinError Rudp::send_raw(std::span<const std::uint8_t> datagram) {
  QUORIN_LOGV(log_, "Sending Message:");
  quorin_log_hexdump(log_, QUORIN_LOG_VERBOSE, datagram.data(), datagram.size());
  return transport_.send(datagram);
}

QuorinError Rudp::send_message(std::uint16_t type, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> datagram;
  rudp_append_message(datagram, type, data);
  return send_raw(datagram);
}

QuorinError Rudp::send_init() {
  return send_message(RUDP_INIT_REQUEST, rudp_init_data(take_counter(), init_value_));
}

QuorinError Rudp::send_cookie(std::span<const std::uint8_t> cookie) {
  std::vector<std::uint8_t> data = rudp_init_data(take_counter(), init_value_);
  data.insert(data.end(), cookie.begin(), cookie.end());
  return send_message(RUDP_COOKIE_REQUEST, data);
}

QuorinError Rudp::send_session_message(std::uint16_t ack_counter, std::span<const std::uint8_t> payload) {
  return send_raw(rudp_session_datagram(take_counter(), ack_counter, payload));
}

// The counter goes big-endian ahead of the frame. Example: counter 0x0250 gives data bytes 0x02
// 0x50, and the datagram is stored under 0x0251. A failed first write stores nothing to resend.
QuorinError Rudp::send_ctrl_message(std::span<const std::uint8_t> frame) {
  const std::uint16_t counter = take_counter();
  std::vector<std::uint8_t> data{static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
  data.insert(data.end(), frame.begin(), frame.end());
  std::vector<std::uint8_t> datagram;
  rudp_append_message(datagram, RUDP_CTRL_MESSAGE, data);
  const QuorinError err = send_raw(datagram);
  if (err != QUORIN_ERR_SUCCESS) return err;
  // The console acknowledges with the number it expects next.
  return send_buffer_.push(static_cast<std::uint16_t>(counter + 1), std::move(datagram));
}

QuorinError Rudp::send_ack(std::uint16_t ack_counter) {
  return send_message(RUDP_ACK, rudp_ack_data(local_counter(), ack_counter));
}

// The nonce is drawn before a counter is taken, so a failed draw leaves the counter unchanged.
QuorinError Rudp::send_switch_to_stream() {
  std::array<std::uint8_t, 16> nonce{};
  if (random_bytes(nonce.data(), nonce.size()) != 0) return QUORIN_ERR_UNKNOWN;
  const std::uint16_t counter = take_counter();
  std::vector<std::uint8_t> datagram;
  rudp_append_message(datagram, RUDP_CTRL_MESSAGE, rudp_switch_data(counter, nonce));
  const QuorinError err = send_raw(datagram);
  if (err != QUORIN_ERR_SUCCESS) return err;
  return send_buffer_.push(static_cast<std::uint16_t>(counter + 1), std::move(datagram));
}

// buffer_size caps how many bytes are read. A datagram that is not longer than the header fails as
// NETWORK and is not parsed.
QuorinError Rudp::receive(std::size_t buffer_size, std::vector<RudpMessage>& out) {
  std::vector<std::uint8_t> datagram;
  const QuorinError err = transport_.receive(buffer_size, kRudpReceiveTimeoutMs, datagram);
  if (err != QUORIN_ERR_SUCCESS) return err;
  if (datagram.size() < kRudpHeaderSize + 1) {
    QUORIN_LOGE(log_, "Rudp recv returned less than the required 8 byte RUDP header");
    return QUORIN_ERR_NETWORK;
  }
  QUORIN_LOGV(log_, "Receiving message:");
  quorin_log_hexdump(log_, QUORIN_LOG_VERBOSE, datagram.data(), datagram.size());
  out = rudp_parse_datagram(datagram);
  return QUORIN_ERR_SUCCESS;
}

QuorinError Rudp::exchange(RudpMessage& out, std::uint16_t send_type, std::span<const std::uint8_t> data,
                           std::uint16_t ack_counter, std::uint16_t expect_type, std::size_t min_data_size,
                           std::uint64_t tries) {
  if (send_type != RUDP_INIT_REQUEST && send_type != RUDP_COOKIE_REQUEST && send_type != RUDP_SESSION_MESSAGE &&
      send_type != RUDP_ACK) {
    QUORIN_LOGE(log_, "Selected RudpPacketType 0x%04x to send that is not supported by rudp send receive.", send_type);
    return QUORIN_ERR_INVALID_DATA;
  }
  const Expectation* expect = nullptr;
  for (const Expectation& e : kExpectations)
    if (e.type == expect_type) expect = &e;
  if (!expect) {
    QUORIN_LOGE(log_, "Selected RudpPacketType 0x%04x to receive that is not supported by rudp send receive.",
                expect_type);
    return QUORIN_ERR_INVALID_DATA;
  }

  // Each attempt sends again and so takes a new counter. With tries of 0, nothing is sent and the
  // call falls through to INVALID_RESPONSE.
  for (std::uint64_t attempt = 0; attempt < tries; ++attempt) {
    QuorinError err = QUORIN_ERR_SUCCESS;
    switch (send_type) {
      case RUDP_INIT_REQUEST: err = send_init(); break;
      case RUDP_COOKIE_REQUEST: err = send_cookie(data); break;
      case RUDP_SESSION_MESSAGE: err = send_session_message(ack_counter, data); break;
      default: err = send_ack(ack_counter); break;
    }
    if (err != QUORIN_ERR_SUCCESS) return err;

    std::vector<RudpMessage> messages;
    err = receive(kRudpExchangeBufferSize, messages);
    // A timeout only uses up one attempt; any other receive error ends the exchange at once.
    if (err == QUORIN_ERR_TIMEOUT) continue;
    if (err != QUORIN_ERR_SUCCESS) return err;

    // Only the first message with a matching subtype counts, even when a later one in the same
    // datagram has more data.
    const RudpMessage* found = nullptr;
    for (const RudpMessage& m : messages) {
      if (subtype_matches(expect_type, m.subtype)) {
        found = &m;
        break;
      }
    }
    // Example: when an Init Response is wanted with min_data_size 8, a match carrying 6 data bytes
    // is logged as too small and the loop retries.
    if (found && found->data.size() >= min_data_size) {
      out = *found;
      return QUORIN_ERR_SUCCESS;
    }
    if (found) {
      QUORIN_LOGE(log_, "Received message with too small of data size");
      continue;
    }
    QUORIN_LOGE(log_, "Expected %s.\nReceived unexpected RUDP message ... retrying", expect->text);
    for (const RudpMessage& m : messages) dump_message(log_, m);
  }
  QUORIN_LOGE(log_, "Could not receive correct RUDP message after %llu tries", static_cast<unsigned long long>(tries));
  if (const char* name = rudp_type_name(expect_type))
    QUORIN_LOGE(log_, "Message Type: %s", name);
  else
    QUORIN_LOGE(log_, "Unknown Message Type: %04x", expect_type);
  return QUORIN_ERR_INVALID_RESPONSE;
}

void Rudp::ack_received(std::uint16_t counter) {
  send_buffer_.ack(counter);
}

QuorinError rudp_request(Rudp& rudp, std::span<const std::uint8_t> request, std::vector<std::uint8_t>& reply,
                         RudpAfterReply after, std::uint16_t* ack_counter, RudpRequestStep* failed_step) {
  constexpr std::uint64_t kTries = 3;
  const auto fail = [failed_step](RudpRequestStep step, QuorinError err) {
    if (failed_step) *failed_step = step;
    return err;
  };
  RudpMessage init;
  // Requiring 8 data bytes makes sure the cookie slice below exists, though it may be empty.
  QuorinError err = rudp.exchange(init, RUDP_INIT_REQUEST, {}, 0, RUDP_INIT_RESPONSE, 8, kTries);
  if (err != QUORIN_ERR_SUCCESS) return fail(RudpRequestStep::init, err);

  // The cookie is what the Init Response holds after its first 8 bytes.
  const std::span<const std::uint8_t> cookie = std::span(init.data).subspan(8);
  RudpMessage cookie_reply;
  // At least the 2-byte counter is needed for remote_counter, which the request then acknowledges.
  // Example: data starting 0x01 0x2C gives 0x012D.
  err = rudp.exchange(cookie_reply, RUDP_COOKIE_REQUEST, cookie, 0, RUDP_COOKIE_RESPONSE, 2, kTries);
  if (err != QUORIN_ERR_SUCCESS) return fail(RudpRequestStep::cookie, err);

  RudpMessage answer;
  err = rudp.exchange(answer, RUDP_SESSION_MESSAGE, request, cookie_reply.remote_counter, RUDP_CTRL_MESSAGE, 2, kTries);
  if (err != QUORIN_ERR_SUCCESS) return fail(RudpRequestStep::request, err);
  // A reply with nothing after its counter counts as DISCONNECTED; otherwise the 2 counter bytes
  // are stripped from reply.
  if (answer.data.size() <= 2) return fail(RudpRequestStep::request, QUORIN_ERR_DISCONNECTED);
  reply.assign(answer.data.begin() + 2, answer.data.end());
  // The reply's counter plus one is acknowledged by both paths below and is handed to the Ctrl
  // channel.
  const std::uint16_t next_ack = answer.remote_counter;
  if (ack_counter) *ack_counter = next_ack;

  // keep sends one Ack; close sends the Ack through exchange and sends it again until a Finish
  // arrives. A failure here comes after reply is already filled.
  if (after == RudpAfterReply::keep)
    err = rudp.send_ack(next_ack);
  else {
    RudpMessage finish;
    err = rudp.exchange(finish, RUDP_ACK, {}, next_ack, RUDP_FINISH, 0, kTries);
  }
  return err == QUORIN_ERR_SUCCESS ? err : fail(RudpRequestStep::close, err);
}

}  // namespace quorin
