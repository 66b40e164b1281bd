// A play session: one connection to one console, from the session request
// over TCP 9295 through the Ctrl channel and the network test to the end of
// the stream connection.
//
// The owner makes a QuorinSession with session_new, fills SessionParams, calls
// session_init, sets the callbacks and sinks, then session_start. Everything
// the owner must know arrives as SessionEvents; the quit event is always the
// last one. Any thread may call session_stop and the requests below;
// session_join waits for the session thread, session_fini frees what init
// made.
//
// A console reached through PSN: give the hole-punching session
// (quorin/holepunch.h) as SessionParams::holepunch with ps5, psn_account_id
// and keys (regist_key and rp_key may stay zero: the session registers
// automatically and takes the console's), and call session_start only once
// that session has been created and started and its control path punched
// (quorin_holepunch_session_punch_holes with QUORIN_HOLEPUNCH_PORT_TYPE_CTRL):
// the session thread opens RUDP on the control socket when it starts. The session runs
// the registration, the session request and Ctrl over RUDP on the control
// path and punches the data path itself, on its own thread: while it runs,
// the owner only cancels the hole-punching session, and session_stop ends a
// data punch in progress. With register_only it ends after the registration
// (event 3 carries the keys). Fini the hole-punching session only after
// session_fini: it keeps both punched sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "quorin/error.h"
#include "quorin/key_material.h"
#include "quorin/log.h"
#include "quorin/media_types.h"
#include "quorin/regist.h"
#include "quorin/target.h"

namespace quorin {

class SessionPsnConnection;
struct HolepunchSession;

inline constexpr std::uint16_t kSessionPort = 9295;

enum QuorinCodec : std::int32_t {
  QUORIN_CODEC_H264 = 0,
  QUORIN_CODEC_H265 = 1,
  QUORIN_CODEC_H265_HDR = 2,
};

// "H264", "H265", "H265/HDR", else "unknown".
const char* quorin_codec_name(std::int32_t codec);

struct QuorinVideoProfile {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t max_fps = 0;
  std::int32_t bitrate = 0;  // kbit/s
  std::int32_t codec = QUORIN_CODEC_H264;
};

// Presets 1 (640x360) to 4 (1920x1080) with their bitrates; max_fps keeps
// 30 or 60 and turns anything else into 0; the codec becomes H264. Preset
// values outside 1 to 4 leave the profile unchanged and return false.
bool video_profile_preset(QuorinVideoProfile* profile, int preset, std::int32_t max_fps);

// disabled_media bit: no video (the profile becomes preset 1 with max_fps 0).
inline constexpr std::uint32_t kSessionDisableVideo = 1u << 1;

struct SessionParams {
  bool ps5 = true;
  std::string host;  // ignored with a PSN connection
  std::uint8_t regist_key[16] = {};
  std::uint8_t rp_key[16] = {};
  QuorinVideoProfile video_profile;
  bool allow_downgrade = false;
  bool keyboard_enabled = false;
  bool dualsense_enabled = false;
  std::uint32_t disabled_media = 0;
  bool register_only = false;
  // The hole-punching session of a console reached through PSN, with its
  // control path established; null on the local network. Not owned; it
  // outlives the session and keeps its punched sockets.
  HolepunchSession* holepunch = nullptr;
  // The PSN connection itself: session_init builds it from `holepunch`; tests
  // give their own. Not owned; outlives the session.
  SessionPsnConnection* psn = nullptr;
  std::uint8_t psn_account_id[8] = {};
  double reported_loss_max = 0;
  std::uint8_t video_receiver_option = 0;
  // Not owned; outlives the session.
  const QuorinKeyMaterial* keys = nullptr;
  // Port of the session request and Ctrl; only tests move it.
  std::uint16_t port = kSessionPort;
};

enum QuorinQuitReason : std::int32_t {
  QUORIN_QUIT_REASON_NONE = 0,
  QUORIN_QUIT_REASON_STOPPED = 1,
  QUORIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN = 2,
  QUORIN_QUIT_REASON_SESSION_REQUEST_CONNECTION_REFUSED = 3,
  QUORIN_QUIT_REASON_SESSION_REQUEST_RP_IN_USE = 4,
  QUORIN_QUIT_REASON_SESSION_REQUEST_RP_CRASH = 5,
  QUORIN_QUIT_REASON_SESSION_REQUEST_RP_VERSION_MISMATCH = 6,
  QUORIN_QUIT_REASON_CTRL_UNKNOWN = 7,
  QUORIN_QUIT_REASON_CTRL_CONNECT_FAILED = 8,
  QUORIN_QUIT_REASON_CTRL_CONNECTION_REFUSED = 9,
  QUORIN_QUIT_REASON_STREAM_CONNECTION_UNKNOWN = 10,
  QUORIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_DISCONNECTED = 11,
  QUORIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_SHUTDOWN = 12,
  QUORIN_QUIT_REASON_PSN_REGIST_FAILED = 13,
};

// The reason's text ("Unknown" for 0 and values outside the table).
const char* quit_reason_string(QuorinQuitReason reason);

enum SessionEventType : std::int32_t {
  SESSION_EVENT_CONNECTED = 0,
  SESSION_EVENT_LOGIN_PIN_REQUEST = 1,
  SESSION_EVENT_HOLEPUNCH = 2,
  SESSION_EVENT_REGIST = 3,
  SESSION_EVENT_NICKNAME_RECEIVED = 4,
  SESSION_EVENT_KEYBOARD_OPEN = 5,
  SESSION_EVENT_KEYBOARD_TEXT_CHANGE = 6,
  SESSION_EVENT_KEYBOARD_REMOTE_CLOSE = 7,
  SESSION_EVENT_RUMBLE = 8,
  SESSION_EVENT_QUIT = 9,
  SESSION_EVENT_TRIGGER_EFFECTS = 10,
  SESSION_EVENT_MOTION_RESET = 11,
  SESSION_EVENT_LED_COLOUR = 12,
  SESSION_EVENT_PLAYER_INDEX = 13,
  SESSION_EVENT_HAPTIC_INTENSITY = 14,
  SESSION_EVENT_TRIGGER_INTENSITY = 15,
  SESSION_EVENT_VIDEO_FRAME_LOSS = 16,
};

// One event: the type, then the member of that type. Pointers and texts are
// valid only during the callback.
struct SessionEvent {
  SessionEventType type = SESSION_EVENT_CONNECTED;

  struct {
    bool pin_incorrect = false;
  } login_pin_request;
  struct {
    bool finished = false;
  } hole_punch;
  const RegistResult* regist = nullptr;
  char nickname[32] = {};
  struct {
    const char* text = nullptr;  // null: none
  } keyboard;
  struct {
    std::uint8_t unknown = 0;
    std::uint8_t left = 0;
    std::uint8_t right = 0;
  } rumble;
  struct {
    QuorinQuitReason reason = QUORIN_QUIT_REASON_NONE;
    const char* reason_str = nullptr;  // null: none
  } quit;
  struct {
    std::uint8_t type_left = 0;
    std::uint8_t type_right = 0;
    std::uint8_t left[10] = {};
    std::uint8_t right[10] = {};
  } trigger_effects;
  struct {
    std::uint8_t r = 0, g = 0, b = 0;
  } led_colour;
  std::uint8_t player_index = 0;
  std::uint8_t intensity = 0;  // haptic or trigger intensity
  struct {
    std::uint64_t frame_index = 0;
    bool idr_requested = false;
  } video_frame_loss;
};

using SessionEventCb = void (*)(const SessionEvent* event, void* user);
using SessionDisplayStateCb = void (*)(void* user, bool cannot_display);

// The session's state is the library's own (lib/src/session_internal.h):
// owners hold it through this handle and reach it only by the requests below.
struct QuorinSession;
struct QuorinSessionFree {
  void operator()(QuorinSession* session) const;
};
using QuorinSessionPtr = std::unique_ptr<QuorinSession, QuorinSessionFree>;

// A session ready for session_init; freeing it finishes what init made.
QuorinSessionPtr session_new();

QuorinError session_init(QuorinSession* session, const SessionParams* params, const QuorinLog* log);

// What the session hands its owner, set between session_init and
// session_start (the threads that call them start there). Each callback runs
// on the library thread that raises it.
void session_set_event_cb(QuorinSession* session, SessionEventCb cb, void* user);
void session_set_display_state_cb(QuorinSession* session, SessionDisplayStateCb cb, void* user);
void session_set_video_sample_cb(QuorinSession* session, QuorinVideoSampleCb cb, void* user);
// The console's sound and, for a PS5, the controller's haptics stream. The
// sinks' user pointers must outlive the session's threads.
void session_set_audio_sink(QuorinSession* session, const QuorinAudioSink& sink);
void session_set_haptics_sink(QuorinSession* session, const QuorinAudioSink& sink);

QuorinError session_start(QuorinSession* session);
QuorinError session_stop(QuorinSession* session);
QuorinError session_join(QuorinSession* session);
void session_fini(QuorinSession* session);

QuorinError session_set_login_pin(QuorinSession* session, const std::uint8_t* pin, std::size_t length);
QuorinError session_set_controller_state(QuorinSession* session, const ControllerState* state);
QuorinError session_request_idr(QuorinSession* session);
// Tells the running stream's video receiver that a key frame was asked for,
// so that it drops pictures until one arrives. Any thread; does nothing while
// no stream runs.
QuorinError session_set_video_waiting_for_idr(QuorinSession* session, bool waiting);
// The round trip the network test measured (its fallback when the test
// failed), 0 before it ran. Any thread between session_init and session_fini.
std::uint64_t session_round_trip_us(QuorinSession* session);
// The socket the running stream sends from, or -1 while none runs. Only
// valid until the stream ends: callers use it at once, on the session's
// connected event (whose thread is the one that closes it).
int session_stream_socket(QuorinSession* session);
// Packets received and lost on the running stream, as its statistics stand
// (congestion control resets them); UNINITIALIZED while no stream runs.
// Safe from any thread between session_init and session_fini.
QuorinError session_packet_stats(QuorinSession* session, std::uint64_t* received, std::uint64_t* lost);

// Requests that go to the console over Ctrl.
QuorinError session_goto_bed(QuorinSession* session);
// Waits until Ctrl has written the requests queued so far (rest mode, the
// keyboard's) to the console, at most timeout_ms: SUCCESS, TIMEOUT,
// DISCONNECTED when Ctrl does not run (yet, or any more) with some unsent,
// UNINITIALIZED without Ctrl. A stop right after a request flushes first,
// since stopping cancels the writes still waiting. Any thread.
QuorinError session_flush_ctrl(QuorinSession* session, int timeout_ms);
QuorinError session_keyboard_set_text(QuorinSession* session, const char* text);
QuorinError session_keyboard_accept(QuorinSession* session);
QuorinError session_keyboard_reject(QuorinSession* session);
// A nonzero unmute sends the unmute form, zero the mute form.
QuorinError session_toggle_microphone(QuorinSession* session, bool unmute);
QuorinError session_connect_microphone(QuorinSession* session);
QuorinError session_go_home(QuorinSession* session);

}  // namespace quorin
