// The session: its lifecycle, the engine-facing requests and the session
// thread that runs the request, Ctrl, the network test and the stream.
#include "session_internal.h"

#include <openssl/crypto.h>

#include <cstring>

#include "ctrl.h"
#include "quorin/random.h"
#include "remote/session_psn_connection.h"
#include "stream_connection.h"

namespace quorin {

namespace {

// One row of the preset table: pixel width and height, and a bitrate that is copied unchanged into
// the profile.
struct Preset {
  std::int32_t width, height, bitrate;
};
// Indexed by preset number minus one, so preset 1 is 640x360 at 2000 and preset 4 is 1920x1080 at
// 15000. video_profile_preset checks the range before it indexes.
constexpr Preset kPresets[] = {{640, 360, 2000}, {960, 540, 6000}, {1280, 720, 10000}, {1920, 1080, 15000}};

}  // namespace

// Any value other than the three known codecs, negative ones included, gives "unknown" rather than
// null, so callers can print the result directly.
const char* quorin_codec_name(std::int32_t codec) {
  switch (codec) {
    case QUORIN_CODEC_H264: return "H264";
    case QUORIN_CODEC_H265: return "H265";
    case QUORIN_CODEC_H265_HDR: return "H265/HDR";
    default: return "unknown";
  }
}

// Fills the resolution, bitrate and codec from a preset numbered 1 to 4. For any other number it
// returns false and leaves profile untouched. max_fps is kept only when it is exactly 30 or 60;
// any other value, such as 50, is stored as 0. The codec is always reset to H264, even if the
// profile held another. profile must not be null.
bool video_profile_preset(QuorinVideoProfile* profile, int preset, std::int32_t max_fps) {
  if (preset < 1 || preset > 4) return false;
  const Preset& p = kPresets[preset - 1];
  profile->width = p.width;
  profile->height = p.height;
  profile->bitrate = p.bitrate;
  profile->max_fps = (max_fps == 30 || max_fps == 60) ? max_fps : 0;
  profile->codec = QUORIN_CODEC_H264;
  return true;
}

// Each listed reason gets a fixed English text. Reasons without a case, QUORIN_QUIT_REASON_NONE
// included, give "Unknown". The returned pointers are string literals, so callers need not free or
// copy them.
const char* quit_reason_string(QuorinQuitReason reason) {
  switch (reason) {
    case QUORIN_QUIT_REASON_STOPPED: return "Stopped";
    case QUORIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN: return "Unknown Session Request Error";
    case QUORIN_QUIT_REASON_SESSION_REQUEST_CONNECTION_REFUSED: return "Connection Refused in Session Request";
    case QUORIN_QUIT_REASON_SESSION_REQUEST_RP_IN_USE: return "Remote Play on Console is already in use";
    case QUORIN_QUIT_REASON_SESSION_REQUEST_RP_CRASH: return "Remote Play on Console has crashed";
    case QUORIN_QUIT_REASON_SESSION_REQUEST_RP_VERSION_MISMATCH: return "RP-Version mismatch";
    case QUORIN_QUIT_REASON_CTRL_UNKNOWN: return "Unknown Ctrl Error";
    case QUORIN_QUIT_REASON_CTRL_CONNECT_FAILED: return "Ctrl failed to connect";
    case QUORIN_QUIT_REASON_CTRL_CONNECTION_REFUSED: return "Connection Refused in Ctrl";
    case QUORIN_QUIT_REASON_STREAM_CONNECTION_UNKNOWN: return "Unknown Error in Stream Connection";
    case QUORIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_DISCONNECTED:
      return "Remote has disconnected from Stream Connection";
    case QUORIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_SHUTDOWN:
      return "Remote has disconnected from Stream Connection the because Server shut down";
    case QUORIN_QUIT_REASON_PSN_REGIST_FAILED: return "The Console Registration using PSN has failed";
    default: return "Unknown";
  }
}

QuorinSession::QuorinSession() = default;

// Destruction goes through session_fini, so a started session is stopped and its thread joined
// before the members go away. Freeing a running session therefore blocks until the session thread
// ends.
QuorinSession::~QuorinSession() {
  session_fini(this);
}

// The deleter of QuorinSessionPtr, so owners release a session through the same teardown as the
// destructor.
void QuorinSessionFree::operator()(QuorinSession* session) const {
  delete session;
}

// Returns a session with default fields only; session_init must run before the other calls can use
// it.
QuorinSessionPtr session_new() {
  return QuorinSessionPtr(new QuorinSession());
}

// The callback and sink setters write plain fields with no lock. Per the session's own header,
// they are set between session_init and session_start, before the session thread reads them.
void session_set_event_cb(QuorinSession* s, SessionEventCb cb, void* user) {
  s->event_cb = cb;
  s->event_cb_user = user;
}

void session_set_display_state_cb(QuorinSession* s, SessionDisplayStateCb cb, void* user) {
  s->display_state_cb = cb;
  s->display_state_cb_user = user;
}

void session_set_video_sample_cb(QuorinSession* s, QuorinVideoSampleCb cb, void* user) {
  s->video_sample_cb = cb;
  s->video_sample_cb_user = user;
}

void session_set_audio_sink(QuorinSession* s, const QuorinAudioSink& sink) {
  s->audio_sink = sink;
}

void session_set_haptics_sink(QuorinSession* s, const QuorinAudioSink& sink) {
  s->haptics_sink = sink;
}

// Calls the owner's callback synchronously on the caller's thread; with no callback set, the event
// is dropped. The event is passed by address, so the callback must not keep the pointer after it
// returns.
void session_send_event(QuorinSession* session, const SessionEvent& event) {
  if (session->event_cb) session->event_cb(&event, session->event_cb_user);
}

// Copies params, picks the first target from params->ps5 and resets every flag an earlier run may
// have left. It then builds the stop token, Ctrl and the stream connection, resolves the host and
// generates the device id. The first failure runs session_fini and returns an error, so a failed
// session holds no components.
QuorinError session_init(QuorinSession* s, const SessionParams* params, const QuorinLog* log) {
  s->log = log;
  s->params = *params;
  // This is only a first guess: the session thread may replace target when the console reports
  // another RP-Version.
  s->target = params->ps5 ? QUORIN_TARGET_PS5_1 : QUORIN_TARGET_PS4_10;
  s->should_stop = false;
  s->ctrl_failed = false;
  s->ctrl_session_id_received = false;
  s->ctrl_login_pin_requested = false;
  s->login_pin_entered = false;
  s->psn_regist_done = false;
  s->switch_ack_received = false;
  s->quit_reason = QUORIN_QUIT_REASON_NONE;
  s->quit_reason_text.clear();
  s->session_id.clear();
  // Starts true; the network test turns it off when it falls back to default MTU values.
  s->dont_fragment = true;
  // When video is disabled, the caller's profile is replaced by the smallest preset with no fps
  // limit.
  if (s->params.disabled_media & kSessionDisableVideo) {
    video_profile_preset(&s->params.video_profile, 1, 0);
  }

  // Every failure releases what was made so far.
  s->stop_token = std::make_unique<platform::CancelToken>();
  if (!s->stop_token->valid()) {
    session_fini(s);
    return QUORIN_ERR_UNKNOWN;
  }
  s->ctrl = std::make_unique<QuorinCtrl>();
  if (ctrl_init(s->ctrl.get(), s) != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "Ctrl init failed");
    session_fini(s);
    return QUORIN_ERR_UNKNOWN;
  }
  // The pointer is cleared before fini, so session_fini skips stream_connection_destroy for a
  // connection whose creation failed.
  if (stream_connection_create(&s->stream_connection, s, params->reported_loss_max) != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "StreamConnection init failed");
    s->stream_connection = nullptr;
    session_fini(s);
    return QUORIN_ERR_UNKNOWN;
  }

  // A hole-punching connection is built only when the caller gave holepunch data but no ready PSN
  // connection. params.psn then points at the owned object, and session_fini clears that pointer
  // before releasing it.
  if (params->holepunch && !params->psn) {
    s->psn_connection = std::make_unique<HolepunchPsnConnection>(params->holepunch, log);
    s->params.psn = s->psn_connection.get();
  }

  s->addresses.clear();
  // Only the local-network path resolves the host; with a PSN connection, addresses stays empty
  // and the host comes from that connection.
  if (!s->params.psn) {
    const auto family =
        params->host.find(':') != std::string::npos ? platform::AddrFamily::kIPv6 : platform::AddrFamily::kIPv4;
    if (platform::resolve_host_all(params->host.c_str(), family, &s->addresses) != platform::ResolveResult::kOk) {
      session_fini(s);
      return QUORIN_ERR_PARSE_ADDR;
    }
  }

  // did is 32 bytes: this 10-byte prefix, then 16 random bytes, then 6 bytes left zero by the
  // memset.
  static const std::uint8_t kDidPrefix[10] = {0x00, 0x18, 0x00, 0x00, 0x00, 0x07, 0x00, 0x40, 0x00, 0x80};
  std::memset(s->did, 0, sizeof(s->did));
  std::memcpy(s->did, kDidPrefix, sizeof(kDidPrefix));
  if (random_bytes(s->did + 10, 16) != 0) {
    session_fini(s);
    return QUORIN_ERR_UNKNOWN;
  }
  return QUORIN_ERR_SUCCESS;
}

// Ctrl, the stream connection, the PSN connection and the stop token are each reset after release,
// so a second call, such as the destructor's after a failed init, skips them. A running thread is
// stopped and joined first, because it uses those components.
void session_fini(QuorinSession* s) {
  // session_stop comes before join; without it the join could wait forever on the thread's untimed
  // condition waits.
  if (s->thread.joinable()) {
    session_stop(s);
    s->thread.join();
  }
  if (s->ctrl) {
    ctrl_fini(s->ctrl.get());
    s->ctrl.reset();
  }
  if (s->stream_connection) {
    stream_connection_destroy(s->stream_connection);
    s->stream_connection = nullptr;
  }
  // After Ctrl, which runs over its RUDP connection.
  if (s->psn_connection) {
    s->params.psn = nullptr;
    s->psn_connection.reset();
  }
  s->stop_token.reset();
  // Releases the cipher and ECDH state, then overwrites the registration and rp keys, the nonce,
  // the handshake key and any stored PIN with OPENSSL_cleanse before emptying the PIN buffer.
  rp_cipher_fini(&s->rpcrypt);
  ecdh_fini(&s->ecdh);
  OPENSSL_cleanse(s->params.regist_key, sizeof(s->params.regist_key));
  OPENSSL_cleanse(s->params.rp_key, sizeof(s->params.rp_key));
  OPENSSL_cleanse(s->nonce, sizeof(s->nonce));
  OPENSSL_cleanse(s->handshake_key, sizeof(s->handshake_key));
  OPENSSL_cleanse(s->login_pin.data(), s->login_pin.size());
  s->login_pin.clear();
}

// Callable from any thread. Setting should_stop and cancelling the token under state_mutex means
// the session thread's waits, which test should_stop under that lock, cannot miss the wake-up. The
// PSN connection and the stream connection are then stopped outside the lock.
QuorinError session_stop(QuorinSession* s) {
  {
    std::lock_guard lock(s->state_mutex);
    s->should_stop = true;
    if (s->stop_token) s->stop_token->cancel();
    s->state_cond.notify_all();
  }
  if (s->params.psn) s->params.psn->stop();
  if (s->stream_connection) stream_connection_stop(s->stream_connection);
  return QUORIN_ERR_SUCCESS;
}

// Only waits; it does not stop the session, so it blocks until the thread ends by itself or after
// session_stop. It returns success also when no thread was started.
QuorinError session_join(QuorinSession* s) {
  if (s->thread.joinable()) s->thread.join();
  return QUORIN_ERR_SUCCESS;
}

// Wipes any earlier PIN, stores a copy of the new one and wakes the login-PIN wait of the session
// thread, which forwards the PIN to Ctrl and wipes it. pin may be freed on return. A length of 0
// stores an empty PIN that still counts as entered.
QuorinError session_set_login_pin(QuorinSession* s, const std::uint8_t* pin, std::size_t length) {
  std::lock_guard lock(s->state_mutex);
  OPENSSL_cleanse(s->login_pin.data(), s->login_pin.size());
  s->login_pin.assign(pin, pin + length);
  s->login_pin_entered = true;
  s->state_cond.notify_all();
  return QUORIN_ERR_SUCCESS;
}

// The state is copied under its own mutex, separate from state_mutex, and forwarded at once when a
// stream connection exists.
QuorinError session_set_controller_state(QuorinSession* s, const ControllerState* state) {
  {
    std::lock_guard lock(s->controller_state_mutex);
    s->controller_state = *state;
  }
  if (s->stream_connection) stream_connection_set_controller_state(s->stream_connection, *state);
  return QUORIN_ERR_SUCCESS;
}

// Requests that need a component return QUORIN_ERR_UNINITIALIZED while session_init has not built
// it or after session_fini has released it.
QuorinError session_request_idr(QuorinSession* s) {
  if (!s->stream_connection) return QUORIN_ERR_UNINITIALIZED;
  return stream_connection_request_idr(s->stream_connection);
}

QuorinError session_set_video_waiting_for_idr(QuorinSession* s, bool waiting) {
  if (!s->stream_connection) return QUORIN_ERR_UNINITIALIZED;
  stream_connection_set_video_waiting_for_idr(s->stream_connection, waiting);
  return QUORIN_ERR_SUCCESS;
}

std::uint64_t session_round_trip_us(QuorinSession* s) {
  // The session thread writes it under the state lock once the network test is over.
  std::lock_guard lock(s->state_mutex);
  // 0 in a new session until the network test stores a value.
  return s->round_trip_us;
}

// Returns -1 when there is no stream connection.
int session_stream_socket(QuorinSession* s) {
  return s->stream_connection ? stream_connection_socket_fd(s->stream_connection) : -1;
}

QuorinError session_packet_stats(QuorinSession* s, std::uint64_t* received, std::uint64_t* lost) {
  if (!s->stream_connection) return QUORIN_ERR_UNINITIALIZED;
  return stream_connection_packet_stats(s->stream_connection, received, lost);
}

QuorinError session_goto_bed(QuorinSession* s) {
  if (!s->ctrl) return QUORIN_ERR_UNINITIALIZED;
  return ctrl_send_message(s->ctrl.get(), CTRL_MSG_GOTO_BED, nullptr, 0);
}

QuorinError session_flush_ctrl(QuorinSession* s, int timeout_ms) {
  if (!s->ctrl) return QUORIN_ERR_UNINITIALIZED;
  // A negative timeout is clamped to 0 ms; for example, -5 becomes 0.
  return ctrl_flush(s->ctrl.get(), std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms));
}

QuorinError session_keyboard_set_text(QuorinSession* s, const char* text) {
  if (!s->ctrl) return QUORIN_ERR_UNINITIALIZED;
  return ctrl_keyboard_set_text(s->ctrl.get(), text);
}

QuorinError session_keyboard_accept(QuorinSession* s) {
  // Accept and reject send the same message type; their 4-byte payloads differ only in the last
  // byte, 1 for accept and 0 for reject.
  static const std::uint8_t kAccept[4] = {0, 0, 0, 1};
  if (!s->ctrl) return QUORIN_ERR_UNINITIALIZED;
  return ctrl_send_message(s->ctrl.get(), CTRL_MSG_KEYBOARD_ACCEPT, kAccept, sizeof(kAccept));
}

QuorinError session_keyboard_reject(QuorinSession* s) {
  static const std::uint8_t kReject[4] = {0, 0, 0, 0};
  if (!s->ctrl) return QUORIN_ERR_UNINITIALIZED;
  return ctrl_send_message(s->ctrl.get(), CTRL_MSG_KEYBOARD_ACCEPT, kReject, sizeof(kReject));
}

QuorinError session_toggle_microphone(QuorinSession* s, bool unmute) {
  if (!s->ctrl) return QUORIN_ERR_UNINITIALIZED;
  // The microphone and home requests go through ctrl_send_message_direct. Goto-bed and the
  // keyboard answers go through ctrl_send_message.
  const auto payload = ctrl_mic_toggle_payload(unmute);
  return ctrl_send_message_direct(s->ctrl.get(), CTRL_MSG_MIC_TOGGLE, payload.data(), payload.size());
}

QuorinError session_connect_microphone(QuorinSession* s) {
  static const std::uint8_t kConnect[2] = {0, 0};
  if (!s->ctrl) return QUORIN_ERR_UNINITIALIZED;
  return ctrl_send_message_direct(s->ctrl.get(), CTRL_MSG_MIC_CONNECT, kConnect, sizeof(kConnect));
}

QuorinError session_go_home(QuorinSession* s) {
  // Only the first two bytes are given; the other 14 of the 16-byte payload are zero.
  static const std::uint8_t kHome[16] = {0x00, 0xff};
  if (!s->ctrl) return QUORIN_ERR_UNINITIALIZED;
  return ctrl_send_message_direct(s->ctrl.get(), CTRL_MSG_GOTO_HOME, kHome, sizeof(kHome));
}

}  // namespace quorin
