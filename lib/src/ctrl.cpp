// The Ctrl thread: the start request, the message loop and the handling of
// what the console sends.
#include "ctrl.h"

#include <openssl/crypto.h>
#include <cerrno>
#include <chrono>

#include <cstring>

#include "input_record.h"
#include "platform/clock.h"
#include "quorin/base64.h"
#include "quorin/http.h"
#include "quorin/random.h"
#include "remote/ctrl_rudp.h"
#include "remote/rudp.h"
#include "session_internal.h"
#include "session_psn.h"

namespace quorin {

namespace {

// Runs the Ctrl channel to the console, over a TCP connection or, when the session goes through
// PSN, over its RUDP connection. CtrlThread::run calls start(), which sends the encrypted start
// request and checks the HTTP reply, and then loop(), which decrypts and handles incoming frames
// and sends what other threads put in the queue or the login PIN slot, woken through notif_token.
// Each encrypted value sent takes the next send_counter value and each one received the next
// recv_counter value, so encryption order must match wire order. Session-facing results go under
// the session's state_mutex and are announced on state_cond; network waits use this 5000 ms
// timeout.
constexpr int kIoTimeoutMs = 5000;

// A per-run view over a QuorinCtrl: it keeps only pointers, and all lasting state lives in
// QuorinCtrl and QuorinSession, so ctrl_check_response can build a temporary one just to check a
// header.
class CtrlThread {
 public:
  // Reads c->session and its log at once, so ctrl_init must already have set c->session.
  explicit CtrlThread(QuorinCtrl* c) : c_(c), s_(c->session), log_(c->session->log) {}
  void run();
  // Public so ctrl_check_response can reach it; it consumes a recv_counter value when the header
  // carries a decodable server type.
  QuorinError check_response(const char* buf, std::size_t header_size);

 private:
  QuorinError start();
  QuorinError format_request(std::string* request);
  QuorinError start_rudp(const std::string& request, std::vector<std::uint8_t>* reply);
  QuorinError response_failed(QuorinError err);
  QuorinError take_response(const char* buf, std::size_t header_size, std::size_t received);
  QuorinError receive_rudp(const platform::CancelToken* notif);
  QuorinError connect();
  QuorinError send_request(const std::string& request);
  QuorinError receive_response(char* buf, std::size_t size, std::size_t* header_size, std::size_t* received);
  QuorinError loop();
  QuorinError handle(const CtrlFrame& frame);
  QuorinError handle_login_pin_request(std::span<const std::uint8_t> payload);
  void handle_login(std::span<const std::uint8_t> payload);
  void handle_session_id(std::span<const std::uint8_t> payload);
  bool claim_session_id(std::span<const std::uint8_t> payload);
  void handle_keyboard(std::uint16_t type, std::span<const std::uint8_t> payload);
  void notify_display(CtrlDisplayState::Notify n);
  void fail_session(QuorinQuitReason reason);
  void set_loop_running(bool running);
  void queue_sent();

  // Non-owning pointers; the ctrl, its session and the log must outlive the thread.
  QuorinCtrl* c_;
  QuorinSession* s_;
  const QuorinLog* log_;
};

// The RUDP connection of a session reached through PSN; null otherwise (and
// when the PSN connection has none).
Rudp* session_rudp(const QuorinSession* s) {
  return s->params.psn ? s->params.psn->rudp() : nullptr;
}

// Encrypts with the next send counter value (the short cipher step). The
// console decrypts a login PIN sent over RUDP with the value one below the
// one it takes.
bool encrypt_next(QuorinCtrl* c, std::uint8_t* data, std::size_t size, bool one_below = false) {
  // The lock makes reading and advancing the counter one step, since the Ctrl thread and direct
  // senders both encrypt.
  std::lock_guard lock(c->cipher_mutex);
  // Post-increment: the first call after start() uses 0 and leaves 1, the next uses 1, and so on.
  const std::uint64_t counter = c->send_counter++;
  // Encrypts in place, so the output has the input's length. With one_below and the counter at 7,
  // the data is encrypted with 6 while the counter still moves on to 8.
  return rp_cipher_encrypt(&c->session->rpcrypt, one_below ? counter - 1 : counter, data, data, size) ==
         QUORIN_ERR_SUCCESS;
}

// Whether a frame of this payload fits where it must go: over RUDP a frame
// is at most 255 bytes, and a longer one is refused rather than cut short.
bool frame_fits(const QuorinSession* s, std::size_t size) {
  // Without PSN any size passes; with PSN, the payload may use only what the RUDP frame maximum
  // leaves after the frame header.
  return !s->params.psn || size <= kCtrlRudpFrameMax - kCtrlFrameHeaderSize;
}

// Encrypts and sends one message; every sender goes through here. The write
// lock, taken before the counter, keeps the wire in counter order.
QuorinError send_message_now(QuorinCtrl* c, std::uint16_t type, const std::uint8_t* payload, std::size_t size) {
  const QuorinLog* log = c->session->log;
  // A null payload is allowed only with size 0, as the heartbeat reply sends.
  if (size > 0 && !payload) return QUORIN_ERR_INVALID_DATA;
  // Checked before any lock or counter step, so a refused message uses no counter value.
  if (!frame_fits(c->session, size)) {
    QUORIN_LOGE(log, "Ctrl message type %x with %zu bytes of payload does not fit an RUDP Ctrl Message, not sent", type,
                size);
    return QUORIN_ERR_BUF_TOO_SMALL;
  }
  Rudp* rudp = session_rudp(c->session);
  std::lock_guard write(c->write_mutex);
  // The session mode decides which transport must exist. The check is under write_mutex because
  // run() and connect() close or replace the socket under the same lock.
  if (c->session->params.psn ? !rudp : !c->sock.valid()) return QUORIN_ERR_DISCONNECTED;
  QUORIN_LOGV(log, "Ctrl sending message type %x, size %llx\n", type, static_cast<unsigned long long>(size));
  quorin_log_hexdump(log, QUORIN_LOG_VERBOSE, payload, size);
  // A copy is encrypted so the caller's buffer stays plaintext.
  std::vector<std::uint8_t> enc(payload, payload + size);
  // A counter value is used only for a non-empty payload; header-only messages leave send_counter
  // where it was. The one-below form applies only to a login PIN reply over RUDP.
  if (size > 0 && !encrypt_next(c, enc.data(), size, rudp && type == CTRL_MSG_LOGIN_PIN_REP)) {
    QUORIN_LOGE(log, "Ctrl failed to encrypt payload");
    return QUORIN_ERR_UNKNOWN;
  }
  std::uint8_t header[kCtrlFrameHeaderSize];
  // The size in the header equals the ciphertext size, since encryption keeps the length.
  ctrl_frame_header(type, static_cast<std::uint32_t>(size), header);
  // Over RUDP, the header and payload travel as one Ctrl Message, which is why frame_fits bounds
  // their total.
  if (rudp) {
    std::vector<std::uint8_t> frame(header, header + sizeof(header));
    frame.insert(frame.end(), enc.begin(), enc.end());
    if (rudp->send_ctrl_message(frame) != QUORIN_ERR_SUCCESS) {
      QUORIN_LOGE(log, "Failed to send Ctrl Message");
      return QUORIN_ERR_NETWORK;
    }
    return QUORIN_ERR_SUCCESS;
  }
  // Over TCP, the header and payload are two writes, both under write_mutex, so no other sender's
  // bytes land between them; cancelling stop_token cuts either write short.
  if (c->sock.send_all(header, kIoTimeoutMs, c->stop_token.get()) != 0) {
    QUORIN_LOGE(log, "Failed to send Ctrl Message Header");
    return QUORIN_ERR_NETWORK;
  }
  if (size > 0 && c->sock.send_all(enc, kIoTimeoutMs, c->stop_token.get()) != 0) {
    QUORIN_LOGE(log, "Failed to send Ctrl Message Payload");
    return QUORIN_ERR_NETWORK;
  }
  return QUORIN_ERR_SUCCESS;
}

// Sends the feature messages the params ask for, in a fixed order, then two mute mic-toggle
// messages and a features-end message. Send results are ignored, so one failed message does not
// stop the rest. It runs once per session, from whichever of claim_session_id or
// ctrl_set_fallback_session_id set the id.
void enable_features(QuorinCtrl* c) {
  const QuorinLog* log = c->session->log;
  const SessionParams& p = c->session->params;
  if (p.dualsense_enabled) {
    QUORIN_LOGI(log, "Enabling DualSense features");
    static const std::uint8_t kFirst[3] = {0x00, 0x40, 0x00};
    static const std::uint8_t kSecond[16] = {0xa0, 0xab, 0x51, 0xbd, 0xd1, 0x7e, 0x00, 0x00,
                                             0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00};
    send_message_now(c, CTRL_MSG_DUALSENSE_FEATURES_1, kFirst, sizeof(kFirst));
    send_message_now(c, CTRL_MSG_DUALSENSE_FEATURES_2, kSecond, sizeof(kSecond));
  }
  if (p.keyboard_enabled) {
    QUORIN_LOGI(log, "Enabling Keyboard");
    static const std::uint8_t kEnable[16] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x05, 0xae};
    static const std::uint8_t kSecond[1] = {0x01};
    send_message_now(c, CTRL_MSG_KEYBOARD_ENABLE_TOGGLE, kEnable, sizeof(kEnable));
    send_message_now(c, CTRL_MSG_KEYBOARD_ENABLE_2, kSecond, sizeof(kSecond));
  }
  // Both mic-toggle messages carry the payload built for false.
  const auto mute = ctrl_mic_toggle_payload(false);
  send_message_now(c, CTRL_MSG_MIC_TOGGLE, mute.data(), mute.size());
  send_message_now(c, CTRL_MSG_MIC_TOGGLE, mute.data(), mute.size());
  static const std::uint8_t kEnd[4] = {};
  send_message_now(c, CTRL_MSG_FEATURES_END, kEnd, sizeof(kEnd));
}

// kSet: this call set the id and the caller must enable the features; kNotNeeded: a real id was
// already set; kFailed: random bytes or encoding failed and no id was set.
enum class Fallback { kSet, kNotNeeded, kFailed };

// Sets a generated id unless a real one arrived meanwhile; the caller holds
// the session's state lock, under which the id is claimed.
Fallback set_fallback_session_id_locked(QuorinCtrl* c) {
  const QuorinLog* log = c->session->log;
  // The id starts with whole seconds of the monotonic clock, for example "12345" at 12345.7 s,
  // followed by the base64 text.
  const unsigned long long seconds = platform::monotonic_ns() / 1000000000ull;
  std::string id = std::to_string(seconds);
  // 48 bytes encode to exactly 64 base64 characters (48 / 3 * 4), which fits b64 with its
  // terminator.
  std::uint8_t rand[48];
  if (random_bytes(rand, sizeof(rand)) != 0) {
    QUORIN_LOGE(log, "Couldn't generate random bytes to use for fallback session Id with error: %s.",
                quorin_error_string(QUORIN_ERR_UNKNOWN));
    return Fallback::kFailed;
  }
  char b64[65];
  if (const QuorinError err = base64_encode(rand, sizeof(rand), b64, sizeof(b64)); err != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "Couldn't base64 encode rand_bytes for fallback session Id with error: %s",
                quorin_error_string(err));
    return Fallback::kFailed;
  }
  id += b64;
  QuorinSession* s = c->session;
  // The caller holds state_mutex, so this check and the writes below cannot interleave with
  // claim_session_id.
  if (s->ctrl_session_id_received) {
    QUORIN_LOGW(log, "Aleady received session Id don't need fallback.");
    return Fallback::kNotNeeded;
  }
  s->session_id = id;
  QUORIN_LOGI(log, "Ctrl set fallback session Id %s", id.c_str());
  // Once set, a later Session Id message is refused by claim_session_id, and waiters on state_cond
  // can read the id.
  s->ctrl_session_id_received = true;
  s->state_cond.notify_all();
  return Fallback::kSet;
}

// A flush waits on these.
void CtrlThread::set_loop_running(bool running) {
  // Uses c->mutex, the lock ctrl_flush waits with, so the flag and the wakeup cannot be missed.
  std::lock_guard lock(c_->mutex);
  c_->loop_running = running;
  // A message whose write failed stays counted as unsent.
  if (running) c_->queue_sending = false;
  // Setting loop_running false wakes a pending flush, which then returns DISCONNECTED at once
  // instead of waiting out its timeout.
  c_->queue_flushed.notify_all();
}

// Clears queue_sending only after the popped message was written, so ctrl_flush reports flushed
// only once the last message has gone out, not merely left the queue.
void CtrlThread::queue_sent() {
  std::lock_guard lock(c_->mutex);
  c_->queue_sending = false;
  c_->queue_flushed.notify_all();
}

void CtrlThread::fail_session(QuorinQuitReason reason) {
  std::lock_guard lock(s_->state_mutex);
  // A session being stopped ends as stopped: Ctrl's waits that the stop cut
  // short are not a Ctrl failure, whichever thread gets here first.
  if (!s_->should_stop) s_->quit_reason = reason;
  // ctrl_failed is set even while stopping, so waiters on state_cond learn that Ctrl has ended.
  s_->ctrl_failed = true;
  s_->state_cond.notify_all();
}

// A failed start() reports CTRL_CONNECT_FAILED, and a loop error reports CTRL_UNKNOWN. A loop that
// returns SUCCESS, because a stop was requested or the console closed the TCP connection, records
// no failure.
void CtrlThread::run() {
  if (start() != QUORIN_ERR_SUCCESS) {
    fail_session(QUORIN_QUIT_REASON_CTRL_CONNECT_FAILED);
  } else {
    QUORIN_LOGI(log_, "Ctrl connected");
    // loop_running is true only between these two calls, which is what ctrl_flush relies on.
    set_loop_running(true);
    const QuorinError err = loop();
    set_loop_running(false);
    if (err != QUORIN_ERR_SUCCESS) fail_session(QUORIN_QUIT_REASON_CTRL_UNKNOWN);
  }
  // The socket is closed under write_mutex on every path, so later direct senders get DISCONNECTED
  // instead of writing to a dead socket.
  std::lock_guard lock(c_->write_mutex);
  c_->sock.close();
}

QuorinError CtrlThread::connect() {
  // The console address's port is replaced by the configured Ctrl port.
  platform::SockAddr addr = s_->console_addr;
  addr.port = s_->params.port;
  int error = 0;
  platform::TcpStream stream = platform::TcpStream::connect(addr, kIoTimeoutMs, c_->stop_token.get(), &error);
  if (!stream.valid()) {
    // ECANCELED means stop_token was cancelled. should_stop only chooses the log line, and both
    // cases return CANCELED.
    if (error == ECANCELED) {
      bool stopping;
      {
        std::lock_guard lock(c_->mutex);
        stopping = c_->should_stop;
      }
      if (stopping) {
        QUORIN_LOGI(log_, "Ctrl requested to stop while connecting");
      } else {
        QUORIN_LOGE(log_, "Ctrl notif pipe signaled without should_stop during connect");
      }
      return QUORIN_ERR_CANCELED;
    }
    QUORIN_LOGE(log_, "Ctrl connect failed: %s", std::strerror(error));
    // Only ECONNREFUSED is told apart; every other connect error becomes NETWORK.
    return error == ECONNREFUSED ? QUORIN_ERR_CONNECTION_REFUSED : QUORIN_ERR_NETWORK;
  }
  QUORIN_LOGI(log_, "Ctrl connected to %s:%d", s_->host_text.c_str(), static_cast<int>(addr.port));
  // The new stream is installed under write_mutex, the lock direct senders hold while checking
  // sock.valid().
  std::lock_guard lock(c_->write_mutex);
  c_->sock = std::move(stream);
  return QUORIN_ERR_SUCCESS;
}

QuorinError CtrlThread::send_request(const std::string& request) {
  std::lock_guard lock(c_->write_mutex);
  if (c_->sock.send_all({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}, kIoTimeoutMs,
                        c_->stop_token.get()) != 0) {
    QUORIN_LOGE(log_, "Failed to send ctrl request");
    return QUORIN_ERR_NETWORK;
  }
  return QUORIN_ERR_SUCCESS;
}

// Reads until the HTTP header ends. header_size covers the header with its blank line, and
// received counts all bytes read, which can include the first message bytes that take_response
// keeps.
QuorinError CtrlThread::receive_response(char* buf, std::size_t size, std::size_t* header_size, std::size_t* received) {
  return recv_http_header(c_->sock.fd(), buf, size, header_size, received, c_->stop_token.get(), kIoTimeoutMs);
}

QuorinError CtrlThread::start() {
  {
    // Counters are reset first because format_request encrypts the request values with send
    // counters from 0 up.
    std::lock_guard lock(c_->cipher_mutex);
    c_->send_counter = 0;
  }
  // recv_counter restarts at 0 so the RP-Server-Type decryption in check_response uses the first
  // value.
  c_->recv_counter = 0;
  const bool psn = s_->params.psn != nullptr;
  if (psn) {
    QUORIN_LOGI(log_, "CTRL - Starting RUDP session");
  } else {
    // A TCP connection needs an IPv4 or IPv6 console address.
    if (c_->session->console_addr.family != platform::AddrFamily::kIPv4 &&
        c_->session->console_addr.family != platform::AddrFamily::kIPv6) {
      QUORIN_LOGE(log_, "Ctrl got invalid sockaddr");
      return QUORIN_ERR_INVALID_DATA;
    }
    if (QuorinError err = connect(); err != QUORIN_ERR_SUCCESS) return err;
  }

  std::string request;
  if (QuorinError err = format_request(&request); err != QUORIN_ERR_SUCCESS) return err;

  if (psn) {
    std::vector<std::uint8_t> reply;
    const QuorinError err = start_rudp(request, &reply);
    if (err != QUORIN_ERR_SUCCESS) return err;
    const std::string_view text(reinterpret_cast<const char*>(reply.data()), reply.size());
    // The RUDP reply arrives as raw bytes, so the header end is found by search. With the blank
    // line at 100, the header is 104 bytes, and the bytes after it become the first message bytes.
    const std::size_t blank = text.find("\r\n\r\n");
    if (blank == std::string_view::npos) return response_failed(QUORIN_ERR_INVALID_RESPONSE);
    return take_response(text.data(), blank + 4, text.size());
  }

  QUORIN_LOGI(log_, "Sending ctrl request");
  QUORIN_LOGV(log_, "%s", request.c_str());
  if (QuorinError err = send_request(request); err != QUORIN_ERR_SUCCESS) return err;

  char buf[kCtrlBufSize];
  std::size_t header_size = 0, received = 0;
  QuorinError err = receive_response(buf, sizeof(buf), &header_size, &received);
  // On a timeout, TCP gets one retry: close, reconnect and resend the same request text. The
  // counters are not rewound for it.
  if (err == QUORIN_ERR_TIMEOUT) {
    QUORIN_LOGW(log_, "Initial ctrl startup request timed out, resending ...");
    // Cleared so the retry's reply is not mixed with bytes from the first attempt.
    std::memset(buf, 0, sizeof(buf));
    {
      std::lock_guard lock(c_->write_mutex);
      c_->sock.close();
    }
    err = connect();
    if (err == QUORIN_ERR_SUCCESS) err = send_request(request);
    if (err == QUORIN_ERR_SUCCESS) err = receive_response(buf, sizeof(buf), &header_size, &received);
  }
  // Any other error, or a second failure, ends start().
  if (err != QUORIN_ERR_SUCCESS) return response_failed(err);
  return take_response(buf, header_size, received);
}

QuorinError CtrlThread::format_request(std::string* request) {
  // The header values take the counters 0 to 4 in this order.
  CtrlRequestValues v;
  std::int32_t target;
  std::int32_t codec;
  {
    // Read under state_mutex because check_response changes the video profile under this lock.
    std::lock_guard lock(s_->state_mutex);
    target = s_->target;
    codec = s_->params.video_profile.codec;
  }
  v.target = target;
  v.host_text = s_->host_text;
  // The port in the request is the PSN connection's port, or the configured one without PSN.
  v.port = s_->params.psn ? s_->params.psn->port() : s_->params.port;
  // Encrypts a copy with the next counter value and stores it base64-encoded. The largest input
  // here is 32 bytes, which encodes to 44 characters, well within 128.
  auto encrypt = [&](const std::uint8_t* data, std::size_t n, std::string* out) {
    std::vector<std::uint8_t> enc(data, data + n);
    if (!encrypt_next(c_, enc.data(), n)) return false;
    char b64[128];
    if (base64_encode(enc.data(), n, b64, sizeof(b64)) != QUORIN_ERR_SUCCESS) return false;
    *out = b64;
    return true;
  };
  // sizeof includes the terminating NUL, so all of the array's bytes are encrypted.
  static const char kOsType[] = "Win10.0.0";
  const std::uint8_t zero4[4] = {};
  // H265 gives 2, H265_HDR gives 3, and any other codec gives 1.
  const std::uint8_t streaming[4] = {static_cast<std::uint8_t>(codec == QUORIN_CODEC_H265       ? 2
                                                               : codec == QUORIN_CODEC_H265_HDR ? 3
                                                                                                : 1),
                                     0, 0, 0};
  // The chain stops at the first failure, but counter values already used stay used. Targets below
  // PS4_10 encrypt three values, PS4_10 up to below PS5_UNKNOWN four, and PS5 targets five.
  bool ok = encrypt(s_->params.regist_key, 16, &v.auth) && encrypt(s_->did, 32, &v.did) &&
            encrypt(reinterpret_cast<const std::uint8_t*>(kOsType), sizeof(kOsType), &v.os_type);
  if (ok && target >= QUORIN_TARGET_PS4_10) ok = encrypt(zero4, 4, &v.start_bitrate);
  if (ok && target >= QUORIN_TARGET_PS5_UNKNOWN) ok = encrypt(streaming, 4, &v.streaming_type);
  if (!ok || ctrl_request_format(v, request) != QUORIN_ERR_SUCCESS) return QUORIN_ERR_UNKNOWN;
  if (s_->params.psn && target >= QUORIN_TARGET_PS5_UNKNOWN) {
    // A PS5 reached through PSN counts one more value before the messages.
    std::lock_guard lock(c_->cipher_mutex);
    c_->send_counter++;
  }
  return QUORIN_ERR_SUCCESS;
}

// The start request over RUDP: Init and Cookie, the request in a Session
// Message, the reply from the Ctrl Message that answers it, acknowledged;
// the connection then stays open for the messages.
QuorinError CtrlThread::start_rudp(const std::string& request, std::vector<std::uint8_t>* reply) {
  // Each exchange below may be tried up to this many times.
  constexpr std::uint64_t kTries = 3;
  Rudp* rudp = session_rudp(s_);
  if (!rudp) {
    QUORIN_LOGE(log_, "CTRL - Failed to init rudp");
    return QUORIN_ERR_UNINITIALIZED;
  }
  RudpMessage init;
  if (rudp->exchange(init, RUDP_INIT_REQUEST, {}, 0, RUDP_INIT_RESPONSE, 8, kTries) != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log_, "CTRL - Failed to init rudp");
    return QUORIN_ERR_NETWORK;
  }
  RudpMessage cookie;
  // The Cookie request carries the Init response's data from its ninth byte on.
  if (rudp->exchange(cookie, RUDP_COOKIE_REQUEST, std::span(init.data).subspan(8), 0, RUDP_COOKIE_RESPONSE, 2,
                     kTries) != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log_, "CTRL - Failed to pass rudp cookie");
    return QUORIN_ERR_NETWORK;
  }
  QUORIN_LOGI(log_, "Sending ctrl request");
  QUORIN_LOGV(log_, "%s", request.c_str());
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
  RudpMessage answer;
  QuorinError err =
      rudp->exchange(answer, RUDP_SESSION_MESSAGE, bytes, cookie.remote_counter, RUDP_CTRL_MESSAGE, 2, kTries);
  // Only INVALID_RESPONSE gets one resend with the same arguments; other errors end the start.
  if (err == QUORIN_ERR_INVALID_RESPONSE) {
    QUORIN_LOGW(log_, "Initial ctrl startup request timed out, resending ...");
    err = rudp->exchange(answer, RUDP_SESSION_MESSAGE, bytes, cookie.remote_counter, RUDP_CTRL_MESSAGE, 2, kTries);
  }
  // The reply starts at the third byte, so two bytes or fewer leave no reply at all and count as a
  // disconnect.
  if (err == QUORIN_ERR_SUCCESS && answer.data.size() <= 2) err = QUORIN_ERR_DISCONNECTED;
  if (err != QUORIN_ERR_SUCCESS) return response_failed(err);
  if (rudp->send_ack(answer.remote_counter) != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log_, "CTRL - Failed to send rudp ctrl request response ack message");
    std::lock_guard lock(s_->state_mutex);
    // Set under state_mutex because the session thread reads the quit reason there.
    s_->quit_reason = QUORIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN;
    return QUORIN_ERR_NETWORK;
  }
  // The first two bytes of the answer are skipped; the rest holds the HTTP reply and any following
  // message bytes.
  reply->assign(answer.data.begin() + 2, answer.data.end());
  return QUORIN_ERR_SUCCESS;
}

// Logs why the reply to the start request did not come.
QuorinError CtrlThread::response_failed(QuorinError err) {
  // A cancel comes from a stop, so it is logged at info level, not as an error.
  if (err == QUORIN_ERR_CANCELED) {
    QUORIN_LOGI(log_, "Ctrl canceled while receiving ctrl request response");
    return err;
  }
  QUORIN_LOGE(log_, "Failed to receive ctrl request response: %s", quorin_error_string(err));
  if (err == QUORIN_ERR_NETWORK) QUORIN_LOGE(log_, "Ctrl request response network error: %d", errno);
  return err;
}

// The reply's header is checked; what came after it starts the message stream.
QuorinError CtrlThread::take_response(const char* buf, std::size_t header_size, std::size_t received) {
  QUORIN_LOGI(log_, "Ctrl received http header as response");
  QUORIN_LOGV(log_, "%.*s", static_cast<int>(header_size), buf);
  // check_response may use recv_counter 0 for RP-Server-Type, and in that case the first message
  // decrypts with 1.
  if (QuorinError err = check_response(buf, header_size); err != QUORIN_ERR_SUCCESS) return err;
  // Cleared so bytes left over from an earlier run cannot be parsed as frames.
  c_->recv_buf.clear();
  // Bytes that came after the header are the start of the message stream; more than the buffer
  // holds is an overflow.
  if (!c_->recv_buf.append({reinterpret_cast<const std::uint8_t*>(buf) + header_size, received - header_size})) {
    QUORIN_LOGE(log_, "Ctrl buffer overflow!");
    return QUORIN_ERR_BUF_TOO_SMALL;
  }
  return QUORIN_ERR_SUCCESS;
}

QuorinError CtrlThread::check_response(const char* buf, std::size_t header_size) {
  // Only the header bytes are recorded, not the message bytes that may follow.
  record_input("ctrl_response", {reinterpret_cast<const std::uint8_t*>(buf), header_size});
  HttpResponse response;
  if (http_response_parse(&response, buf, header_size) != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log_, "Failed to parse ctrl request response");
    return QUORIN_ERR_INVALID_RESPONSE;
  }
  QUORIN_LOGI(log_, "Ctrl received ctrl request http response");
  if (response.code != 200) {
    QUORIN_LOGE(log_, "Ctrl http response was not successful. HTTP code was %d", response.code);
    return QUORIN_ERR_INVALID_RESPONSE;
  }
  const std::string_view* server_type_b64 = response.find("RP-Server-Type");
  // Only exactly 16 decoded bytes count as a valid server type.
  std::uint8_t server_type[17];
  std::size_t n = sizeof(server_type);
  bool valid = server_type_b64 &&
               base64_decode(server_type_b64->data(), server_type_b64->size(), server_type, &n) == QUORIN_ERR_SUCCESS &&
               n == 16;
  if (valid) {
    // recv_counter advances only when the header decodes to 16 bytes; without it, the first
    // message decrypts with the counter still at 0.
    if (rp_cipher_decrypt(&s_->rpcrypt, c_->recv_counter++, server_type, server_type, 16) != QUORIN_ERR_SUCCESS) {
      QUORIN_LOGE(log_, "Ctrl failed to decrypt RP-Server-Type");
      valid = false;
    }
  }
  // A missing or invalid server type is only logged; the response is still accepted.
  if (!valid) {
    QUORIN_LOGE(log_, "No valid Server Type in ctrl response");
  } else {
    QUORIN_LOGI(log_, "Ctrl got Server Type: %u", static_cast<unsigned>(server_type[0]));
    std::lock_guard lock(s_->state_mutex);
    // The first decrypted byte decides any resolution or codec downgrade of the session's video
    // profile, within what allow_downgrade permits. It is done under state_mutex, where
    // format_request reads the codec.
    const CtrlDowngrade d =
        ctrl_server_type_downgrade(server_type[0], s_->params.allow_downgrade, &s_->params.video_profile);
    if (d.resolution) QUORIN_LOGI(log_, "1080p was selected but server would not support it. Downgrading.");
    if (d.codec)
      QUORIN_LOGI(log_, "A codec other than H264 was selected but server would not support it. Downgrading.");
  }
  // RP-Prohibit "1" tells the app at once that the stream cannot be displayed.
  if (const std::string_view* prohibit = response.find("RP-Prohibit"); prohibit && *prohibit == "1") {
    if (s_->display_state_cb) s_->display_state_cb(s_->display_state_cb_user, true);
  }
  return QUORIN_ERR_SUCCESS;
}

QuorinError CtrlThread::loop() {
  // Each round handles every complete buffered frame, then sends at most one queued message or the
  // pending PIN. It returns if a stop was requested and neither was waiting, and otherwise waits
  // for data or a notification.
  for (;;) {
    for (;;) {
      CtrlFrame frame;
      const CtrlReceiveBuffer::Next next = c_->recv_buf.peek(&frame);
      if (next == CtrlReceiveBuffer::Next::kOverflow) {
        QUORIN_LOGE(log_, "Ctrl buffer overflow!");
        return QUORIN_ERR_BUF_TOO_SMALL;
      }
      if (next == CtrlReceiveBuffer::Next::kNeedMore) break;
      if (const QuorinError err = handle(frame); err != QUORIN_ERR_SUCCESS) return err;
      // A frame is popped only after handle() succeeds; an error returns with it still buffered.
      c_->recv_buf.pop();
    }

    const platform::CancelToken* notif;
    {
      std::unique_lock lock(c_->mutex);
      if (!c_->queue.empty()) {
        // Popped under the lock but sent without it, so other threads can keep queueing during the
        // write; queue_sending keeps ctrl_flush waiting until queue_sent.
        QuorinCtrl::Queued msg = std::move(c_->queue.front());
        c_->queue.pop_front();
        c_->queue_sending = true;
        lock.unlock();
        // On failure, queue_sending stays true and the loop ends; set_loop_running(false) then
        // releases a waiting flush with DISCONNECTED.
        if (send_message_now(c_, msg.type, msg.payload.data(), msg.payload.size()) != QUORIN_ERR_SUCCESS)
          return QUORIN_ERR_NETWORK;
        queue_sent();
        continue;
      }
      if (c_->login_pin_pending) {
        // The PIN leaves the shared slot under the lock; only this local copy is sent, and it is
        // wiped right after.
        std::vector<std::uint8_t> pin = std::move(c_->login_pin);
        c_->login_pin.clear();
        c_->login_pin_pending = false;
        lock.unlock();
        QUORIN_LOGI(log_, "Ctrl received entered Login PIN, sending to console");
        const QuorinError err = send_message_now(c_, CTRL_MSG_LOGIN_PIN_REP, pin.data(), pin.size());
        OPENSSL_cleanse(pin.data(), pin.size());
        if (err != QUORIN_ERR_SUCCESS) return err;
        continue;
      }
      // Reached only with an empty queue and no pending PIN, so both take precedence over a stop
      // request.
      if (c_->should_stop) {
        QUORIN_LOGI(log_, "Ctrl requested to stop");
        return QUORIN_ERR_SUCCESS;
      }
      // The token pointer is taken under the lock because the loop replaces the token after each
      // notification.
      notif = c_->notif_token.get();
    }

    // With PSN, one wait and read per round; continue returns to frame parsing.
    if (s_->params.psn) {
      if (const QuorinError err = receive_rudp(notif); err != QUORIN_ERR_SUCCESS) return err;
      continue;
    }
    // No timeout (-1): only data, a notification or an error ends the wait, so kTimeout is treated
    // as an error.
    switch (platform::wait_readable(c_->sock.fd(), notif, -1)) {
      case platform::WaitResult::kCanceled: {
        // A notification: renew the event for the next one.
        std::lock_guard lock(c_->mutex);
        // A cancelled token stays signalled, so a fresh one is made for the next notification.
        // While stopping, the signalled one is kept, and the next round returns at the should_stop
        // check.
        if (!c_->should_stop) c_->notif_token = std::make_unique<platform::CancelToken>();
        continue;
      }
      case platform::WaitResult::kError:
      case platform::WaitResult::kTimeout:
        QUORIN_LOGE(log_, "Ctrl select error: %s", std::strerror(errno));
        return QUORIN_ERR_NETWORK;
      case platform::WaitResult::kReady: break;
    }
    // Receives straight into the free tail of recv_buf, and commit then makes the n bytes part of
    // the buffer.
    const std::span<std::uint8_t> space = c_->recv_buf.space();
    int error = 0;
    const long n = platform::stream_recv(c_->sock.fd(), space, &error);
    if (n < 0) {
      // A would-block result means nothing was ready yet, so the loop waits again.
      if (platform::socket_error_would_block(error)) continue;
      QUORIN_LOGE(log_, "Ctrl failed to recv: %d", error);
      return QUORIN_ERR_NETWORK;
    }
    // The console closed the connection; the loop ends with SUCCESS, so run() records no failure.
    if (n == 0) return QUORIN_ERR_SUCCESS;
    QUORIN_LOGI(log_, "CTRL RECEIVED");
    quorin_log_hexdump(log_, QUORIN_LOG_INFO, space.data(), static_cast<std::size_t>(n));
    c_->recv_buf.commit(static_cast<std::size_t>(n));
  }
}

// One wait and, when the connection is readable, one datagram of RUDP
// messages: their acknowledgements are settled and their Ctrl bytes go to
// the receive buffer. SUCCESS also when the wait ended on a notification.
QuorinError CtrlThread::receive_rudp(const platform::CancelToken* notif) {
  Rudp* rudp = session_rudp(s_);
  if (!rudp) return QUORIN_ERR_DISCONNECTED;
  // Waits without a timeout for either a datagram or a notification.
  switch (rudp->wait(notif, -1)) {
    case QUORIN_ERR_SUCCESS: break;
    case QUORIN_ERR_CANCELED: {
      // A notification: renew the event for the next one.
      std::lock_guard lock(c_->mutex);
      if (!c_->should_stop) c_->notif_token = std::make_unique<platform::CancelToken>();
      return QUORIN_ERR_SUCCESS;
    }
    default: QUORIN_LOGE(log_, "Ctrl select error: %s", std::strerror(errno)); return QUORIN_ERR_NETWORK;
  }
  std::vector<RudpMessage> messages;
  const QuorinError err = rudp->receive(kRudpExchangeBufferSize, messages);
  // Readable but nothing whole to read (a dropped datagram): wait again.
  if (err == QUORIN_ERR_TIMEOUT) return QUORIN_ERR_SUCCESS;
  if (err != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log_, "Failed to receive Rudp ctrl packet");
    return err;
  }
  // An empty batch, or a first message shorter than 4, ends the loop with INVALID_DATA.
  if (messages.empty() || messages.front().length < 4) {
    QUORIN_LOGE(log_, "Rudp ctrl message response too small");
    return QUORIN_ERR_INVALID_DATA;
  }
  for (const RudpMessage& msg : messages) {
    // ctrl_rudp_take sorts each message. A finish ends the loop, acknowledgements of sent messages
    // are settled, the console's messages are acknowledged, and Ctrl bytes go to the receive
    // buffer.
    const CtrlRudpTake take = ctrl_rudp_take(msg);
    if (take.finish) {
      QUORIN_LOGE(log_, "Received rudp finish message, stopping ctrl.");
      return QUORIN_ERR_DISCONNECTED;
    }
    if (take.unknown) QUORIN_LOGW(log_, "Received message of unknown type: 0x%04x", msg.type);
    if (take.acked) rudp->ack_received(*take.acked);
    if (take.ack_own) rudp->send_ack(*take.ack_own);
    if (!take.bytes.empty() && !c_->recv_buf.append(take.bytes)) {
      QUORIN_LOGE(log_, "Ctrl buffer overflow!");
      return QUORIN_ERR_BUF_TOO_SMALL;
    }
  }
  return QUORIN_ERR_SUCCESS;
}

QuorinError CtrlThread::handle(const CtrlFrame& frame) {
  // A copy, since decryption is in place and frame.payload points into recv_buf, which the loop
  // pops after this returns.
  std::vector<std::uint8_t> payload(frame.payload.begin(), frame.payload.end());
  if (!payload.empty()) {
    // Each non-empty payload takes the next recv_counter value; empty payloads use none. On a
    // decryption failure, the frame is dropped and the loop goes on.
    if (rp_cipher_decrypt(&s_->rpcrypt, c_->recv_counter++, payload.data(), payload.data(), payload.size()) !=
        QUORIN_ERR_SUCCESS) {
      QUORIN_LOGE(log_, "Failed to decrypt payload for Ctrl Message type %#x", frame.type);
      return QUORIN_ERR_SUCCESS;
    }
  }
  if (input_recording()) {
    std::uint8_t header[kCtrlFrameHeaderSize];
    // The recorded header is rebuilt with the decrypted payload's size.
    ctrl_frame_header(frame.type, static_cast<std::uint32_t>(payload.size()), header);
    record_input("ctrl_frame", payload, header);
  }
  QUORIN_LOGV(log_, "Ctrl received message of type %#x, size %#llx", frame.type,
              static_cast<unsigned long long>(payload.size()));
  quorin_log_hexdump(log_, QUORIN_LOG_VERBOSE, payload.data(), payload.size());
  const std::span<const std::uint8_t> p(payload);
  switch (frame.type) {
    case CTRL_MSG_DISPLAY_STATE: notify_display(c_->display.on_display_state(p)); break;
    case CTRL_MSG_CONTENT_RESTRICTION: notify_display(c_->display.on_content_restriction(p)); break;
    // Returns its own result: INVALID_DATA ends the loop when a session id was already received.
    case CTRL_MSG_LOGIN_PIN_REQUEST: return handle_login_pin_request(p);
    case CTRL_MSG_LOGIN: handle_login(p); break;
    case CTRL_MSG_KEYBOARD_OPEN:
    case CTRL_MSG_KEYBOARD_TEXT_CHANGE:
    case CTRL_MSG_KEYBOARD_REMOTE_CLOSE: handle_keyboard(frame.type, p); break;
    case CTRL_MSG_SESSION_ID: handle_session_id(p); break;
    case CTRL_MSG_SWITCH_ACK: {
      if (!p.empty()) QUORIN_LOGW(log_, "Ctrl received Switch to Stream Connection Ack with non-empty payload");
      std::lock_guard lock(s_->state_mutex);
      // A switch ack is recorded only while the session is not stopping.
      if (!s_->should_stop) {
        s_->switch_ack_received = true;
        s_->state_cond.notify_all();
      } else {
        QUORIN_LOGI(log_, "Received an extra stream connection switch ACK, ignoring...");
      }
      break;
    }
    case CTRL_MSG_HEARTBEAT_REQUEST:
      if (!p.empty()) QUORIN_LOGW(log_, "Ctrl received Heartbeat request with non-empty payload");
      QUORIN_LOGI(log_, "Ctrl received Heartbeat, sending reply");
      // The reply has no payload, so it uses no counter value; its result is ignored.
      send_message_now(c_, CTRL_MSG_HEARTBEAT_REPLY, nullptr, 0);
      break;
    // Unknown types are dumped at warning level and otherwise ignored.
    default: quorin_log_hexdump(log_, QUORIN_LOG_WARNING, payload.data(), payload.size()); break;
  }
  return QUORIN_ERR_SUCCESS;
}

void CtrlThread::notify_display(CtrlDisplayState::Notify n) {
  // kNone means the state did not change in a way the app must hear about.
  if (n == CtrlDisplayState::Notify::kNone) return;
  const bool cannot = n == CtrlDisplayState::Notify::kCannotDisplay;
  if (cannot) {
    if (s_->display_state_cb) s_->display_state_cb(s_->display_state_cb_user, true);
    QUORIN_LOGI(log_,
                "Ctrl received message that the stream can't display due to displaying some content that can't be "
                "streamed.");
  } else {
    QUORIN_LOGI(log_, "Ctrl received message that the stream can now display.");
    if (s_->display_state_cb) s_->display_state_cb(s_->display_state_cb_user, false);
  }
}

QuorinError CtrlThread::handle_login_pin_request(std::span<const std::uint8_t> payload) {
  if (!payload.empty()) QUORIN_LOGW(log_, "Ctrl received Login PIN request with non-empty payload");
  QUORIN_LOGI(log_, "Ctrl received Login PIN request");
  // The login state is told first, so a later Login message is read knowing a PIN was requested.
  c_->login.on_pin_request();
  std::lock_guard lock(s_->state_mutex);
  // A PIN request after the session id is refused, and the error ends the loop.
  if (s_->ctrl_session_id_received) return QUORIN_ERR_INVALID_DATA;
  s_->ctrl_login_pin_requested = true;
  s_->state_cond.notify_all();
  return QUORIN_ERR_SUCCESS;
}

void CtrlThread::handle_login(std::span<const std::uint8_t> payload) {
  if (payload.size() != 1) {
    QUORIN_LOGW(log_, "Ctrl received Login message with payload of size %#llx",
                static_cast<unsigned long long>(payload.size()));
  }
  // CtrlLoginState classifies the payload; only kIncorrectAskAgain asks the session for a PIN
  // again.
  switch (c_->login.on_login_result(payload)) {
    case CtrlLoginState::Result::kIgnored: break;
    case CtrlLoginState::Result::kIncorrectAskAgain: {
      QUORIN_LOGI(log_, "Ctrl received Login message: PIN incorrect");
      QUORIN_LOGI(log_, "Ctrl requesting PIN from Session again");
      std::lock_guard lock(s_->state_mutex);
      s_->ctrl_login_pin_requested = true;
      s_->state_cond.notify_all();
      break;
    }
    case CtrlLoginState::Result::kIncorrectNotRequested:
      QUORIN_LOGI(log_, "Ctrl received Login message: PIN incorrect");
      QUORIN_LOGW(log_, "Ctrl Login PIN incorrect message, but PIN was not requested");
      break;
    case CtrlLoginState::Result::kSuccess: QUORIN_LOGI(log_, "Ctrl received Login message: success"); break;
    case CtrlLoginState::Result::kOtherState:
      QUORIN_LOGI(log_, "Ctrl received Login message with state: %#x", payload[0]);
      break;
  }
}

void CtrlThread::handle_keyboard(std::uint16_t type, std::span<const std::uint8_t> payload) {
  SessionEvent e;
  // e.keyboard.text points into this string, so the text is valid only until session_send_event
  // returns.
  std::string text;
  if (type == CTRL_MSG_KEYBOARD_REMOTE_CLOSE) {
    e.type = SESSION_EVENT_KEYBOARD_REMOTE_CLOSE;
  } else {
    const bool open = type == CTRL_MSG_KEYBOARD_OPEN;
    // Open and text-change share one parser; failures are logged and produce no event.
    switch (ctrl_keyboard_text(type, payload, &text)) {
      case CtrlTextResult::kTooShort:
        if (open) {
          QUORIN_LOGE(log_,
                      "Ctrl received invalid message keyboard open with payload size %zu while expected size is at "
                      "least %zu",
                      payload.size(), std::size_t{32});
        } else {
          QUORIN_LOGE(log_,
                      "Ctrl received invalid message keyboard text change with payload size %zu while expected size "
                      "is at least %zu",
                      payload.size(), std::size_t{40});
        }
        return;
      case CtrlTextResult::kBeyondMessage:
        QUORIN_LOGE(log_, open ? "Ctrl received keyboard open with a text length beyond the message"
                               : "Ctrl received keyboard text with a text length beyond the message");
        return;
      case CtrlTextResult::kOk: break;
    }
    e.type = open ? SESSION_EVENT_KEYBOARD_OPEN : SESSION_EVENT_KEYBOARD_TEXT_CHANGE;
    // Empty text is passed as a null pointer, not as "".
    e.keyboard.text = text.empty() ? nullptr : text.c_str();
  }
  session_send_event(s_, e);
}

// The features are enabled outside state_mutex, after the claim has been decided under it.
void CtrlThread::handle_session_id(std::span<const std::uint8_t> payload) {
  // One claim under one lock: the session thread's fallback takes the same
  // lock, so exactly one of the two sets the id and enables the features.
  if (claim_session_id(payload)) enable_features(c_);
}

bool CtrlThread::claim_session_id(std::span<const std::uint8_t> payload) {
  std::lock_guard lock(s_->state_mutex);
  // A duplicate returns false, so the features are not enabled a second time.
  if (s_->ctrl_session_id_received) {
    QUORIN_LOGW(log_, "Received another Session Id Message");
    return false;
  }
  std::string id;
  const CtrlSessionIdResult r = ctrl_session_id_check(payload, &id);
  // This first-byte check only logs; the decision rests on the result of ctrl_session_id_check.
  if (payload.size() > 1 && payload[0] != 0x4a) {
    QUORIN_LOGW(log_, "Received presumably invalid Session Id:");
    quorin_log_hexdump(log_, QUORIN_LOG_WARNING, payload.data(), payload.size());
  }
  switch (r) {
    case CtrlSessionIdResult::kEmpty: {
      const std::string shown(payload.begin(), payload.end());
      QUORIN_LOGE(log_, "Invalid Session Id \"%s\" received", shown.c_str());
      break;
    }
    case CtrlSessionIdResult::kTooLong: QUORIN_LOGE(log_, "Received Session Id is too long"); break;
    case CtrlSessionIdResult::kTooShort: QUORIN_LOGE(log_, "Received Session Id is too short"); break;
    case CtrlSessionIdResult::kInvalidCharacters:
      QUORIN_LOGE(log_, "Ctrl received Session Id contains invalid characters");
      break;
    case CtrlSessionIdResult::kValid: break;
  }
  // An invalid id falls back to a generated one under the same lock. Since no id was received yet,
  // this yields kSet unless generation fails, so the features still get enabled.
  if (r != CtrlSessionIdResult::kValid) return set_fallback_session_id_locked(c_) == Fallback::kSet;
  s_->session_id = id;
  QUORIN_LOGI(log_, "Ctrl received valid Session Id: %s", id.c_str());
  s_->ctrl_session_id_received = true;
  s_->state_cond.notify_all();
  return true;
}

}  // namespace

QuorinError ctrl_init(QuorinCtrl* c, QuorinSession* session) {
  c->session = session;
  // Two tokens: stop_token cuts connects and writes short, and notif_token wakes the loop's wait.
  c->stop_token = std::make_unique<platform::CancelToken>();
  c->notif_token = std::make_unique<platform::CancelToken>();
  if (!c->stop_token->valid() || !c->notif_token->valid()) return QUORIN_ERR_UNKNOWN;
  return QUORIN_ERR_SUCCESS;
}

QuorinError ctrl_start(QuorinCtrl* c) {
  return c->worker.start("Quorin Ctrl", [c](const std::stop_token& stop) {
    // A stop request on the worker runs ctrl_stop, which wakes any wait the thread is in.
    const std::stop_callback on_stop(stop, [c] { ctrl_stop(c); });
    CtrlThread(c).run();
  });
}

void ctrl_stop(QuorinCtrl* c) {
  std::lock_guard lock(c->mutex);
  // All three steps happen under c->mutex, so the loop's should_stop check and its token renewal
  // see either none or all of them.
  c->should_stop = true;
  c->stop_token->cancel();
  c->notif_token->cancel();
}

void ctrl_join(QuorinCtrl* c) {
  c->worker.join();
}

void ctrl_fini(QuorinCtrl* c) {
  // The worker is stopped before the queue and PIN are cleared, and the PIN bytes are wiped before
  // being released.
  c->worker.stop();
  std::lock_guard lock(c->mutex);
  c->queue.clear();
  OPENSSL_cleanse(c->login_pin.data(), c->login_pin.size());
  c->login_pin.clear();
}

QuorinError ctrl_send_message(QuorinCtrl* c, std::uint16_t type, const std::uint8_t* payload, std::size_t size) {
  if (size > 0 && !payload) return QUORIN_ERR_INVALID_DATA;
  // Refused here, where the caller learns of it, not later on the Ctrl thread.
  if (!frame_fits(c->session, size)) return QUORIN_ERR_BUF_TOO_SMALL;
  std::lock_guard lock(c->mutex);
  try {
    c->queue.push_back({type, std::vector<std::uint8_t>(payload, payload + size)});
  } catch (const std::bad_alloc&) {
    return QUORIN_ERR_MEMORY;
  }
  c->notif_token->cancel();
  return QUORIN_ERR_SUCCESS;
}

QuorinError ctrl_flush(QuorinCtrl* c, std::chrono::milliseconds timeout) {
  std::unique_lock lock(c->mutex);
  // Flushed means nothing is queued and nothing is being written. The wait also ends when the loop
  // stops running, which gives DISCONNECTED; otherwise, when the time runs out, it returns
  // TIMEOUT.
  const auto flushed = [c] { return c->queue.empty() && !c->queue_sending; };
  if (!c->queue_flushed.wait_for(lock, timeout, [&] { return flushed() || !c->loop_running; }))
    return QUORIN_ERR_TIMEOUT;
  return flushed() ? QUORIN_ERR_SUCCESS : QUORIN_ERR_DISCONNECTED;
}

// Sends on the caller's thread, bypassing the queue; it is ordered against other sends only by
// write_mutex.
QuorinError ctrl_send_message_direct(QuorinCtrl* c, std::uint16_t type, const std::uint8_t* payload, std::size_t size) {
  return send_message_now(c, type, payload, size);
}

QuorinError ctrl_set_login_pin(QuorinCtrl* c, const std::uint8_t* pin, std::size_t size) {
  std::lock_guard lock(c->mutex);
  // Only the latest PIN is kept; the previous one is wiped before being overwritten, and the loop
  // is woken to send it.
  OPENSSL_cleanse(c->login_pin.data(), c->login_pin.size());
  c->login_pin.assign(pin, pin + size);
  c->login_pin_pending = true;
  c->notif_token->cancel();
  return QUORIN_ERR_SUCCESS;
}

QuorinError ctrl_keyboard_set_text(QuorinCtrl* c, const char* text) {
  std::uint32_t counter;
  {
    std::lock_guard lock(c->mutex);
    // Pre-incremented under c->mutex, so each call sends a value one larger than the previous
    // call; a null text is sent as empty.
    counter = ++c->keyboard_text_counter;
  }
  const std::vector<std::uint8_t> payload = ctrl_keyboard_set_text_payload(counter, text ? text : "");
  return ctrl_send_message(c, CTRL_MSG_KEYBOARD_SET_TEXT, payload.data(), payload.size());
}

QuorinError ctrl_set_fallback_session_id(QuorinCtrl* c) {
  Fallback result;
  {
    // The same state_mutex claim_session_id holds, so only one of the two can set the id.
    std::lock_guard lock(c->session->state_mutex);
    result = set_fallback_session_id_locked(c);
  }
  switch (result) {
    case Fallback::kFailed: return QUORIN_ERR_UNKNOWN;
    case Fallback::kNotNeeded: return QUORIN_ERR_SUCCESS;  // Ctrl enabled the features with the real id
    case Fallback::kSet: break;
  }
  // Reached only on kSet, when this call set the id, and run outside the lock like the Ctrl
  // thread's path.
  enable_features(c);
  return QUORIN_ERR_SUCCESS;
}

QuorinError ctrl_check_response(QuorinCtrl* ctrl, const char* header, std::size_t header_size) {
  // Uses a temporary CtrlThread, so it advances ctrl->recv_counter just as start() does.
  return CtrlThread(ctrl).check_response(header, header_size);
}

}  // namespace quorin
