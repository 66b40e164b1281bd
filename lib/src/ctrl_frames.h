// The Ctrl channel's byte formats, without sockets: the start request, the
// message frames, the payloads the client sends and the checks of what the
// console sends. Pure functions, so that they get known-answer tests and a
// fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorin/error.h"
#include "quorin/rp_version.h"
#include "session_internal.h"

namespace quorin {

inline constexpr std::size_t kCtrlBufSize = 512;
inline constexpr std::size_t kCtrlFrameHeaderSize = 8;

enum CtrlMessageType : std::uint16_t {
  CTRL_MSG_DISPLAY_STATE = 0x01,
  CTRL_MSG_LOGIN_PIN_REQUEST = 0x04,
  CTRL_MSG_LOGIN = 0x05,
  CTRL_MSG_KEYBOARD_ENABLE_TOGGLE = 0x0d,
  CTRL_MSG_DUALSENSE_FEATURES_2 = 0x11,
  CTRL_MSG_DUALSENSE_FEATURES_1 = 0x13,
  CTRL_MSG_GOTO_HOME = 0x14,
  CTRL_MSG_CONTENT_RESTRICTION = 0x16,
  CTRL_MSG_KEYBOARD_ENABLE_2 = 0x20,
  CTRL_MSG_KEYBOARD_OPEN = 0x21,
  CTRL_MSG_KEYBOARD_REMOTE_CLOSE = 0x22,
  CTRL_MSG_KEYBOARD_SET_TEXT = 0x23,
  CTRL_MSG_KEYBOARD_TEXT_CHANGE = 0x24,
  CTRL_MSG_KEYBOARD_ACCEPT = 0x25,
  CTRL_MSG_MIC_CONNECT = 0x30,
  CTRL_MSG_SESSION_ID = 0x33,
  CTRL_MSG_SWITCH_ACK = 0x34,
  CTRL_MSG_MIC_TOGGLE = 0x36,
  CTRL_MSG_GOTO_BED = 0x50,
  CTRL_MSG_HEARTBEAT_REQUEST = 0xfe,
  CTRL_MSG_HEARTBEAT_REPLY = 0x1fe,
  CTRL_MSG_FEATURES_END = 0x910,
  CTRL_MSG_LOGIN_PIN_REP = 0x8004,
};

// The values of the start request's headers; the encrypted ones already in Base64.
struct CtrlRequestValues {
  std::int32_t target = 0;
  std::string host_text;
  std::uint16_t port = 0;
  std::string auth;
  std::string did;
  std::string os_type;
  std::string start_bitrate;   // empty: header left out
  std::string streaming_type;  // empty: header left out
};

// The start request text; "Buffer too small" unless it stays under 512 bytes.
QuorinError ctrl_request_format(const CtrlRequestValues& values, std::string* out);

// The 8-byte frame header: size, type, two zero bytes (big-endian).
void ctrl_frame_header(std::uint16_t type, std::uint32_t payload_size, std::uint8_t out[kCtrlFrameHeaderSize]);

// The payload of message 0x23 for the given counter and text.
std::vector<std::uint8_t> ctrl_keyboard_set_text_payload(std::uint32_t counter, std::string_view text);
// 0x36: the mute form, or the unmute form.
std::span<const std::uint8_t> ctrl_mic_toggle_payload(bool unmute);

struct CtrlFrame {
  std::uint16_t type = 0;
  std::span<const std::uint8_t> payload;
};

// The receive buffer of the message loop: bytes in, whole frames out.
class CtrlReceiveBuffer {
 public:
  enum class Next { kNeedMore, kFrame, kOverflow };
  // The free space to receive into.
  std::span<std::uint8_t> space() { return {buf_ + fill_, kCtrlBufSize - fill_}; }
  void commit(std::size_t n) { fill_ += n; }
  // Copies what fits; false when it does not all fit.
  bool append(std::span<const std::uint8_t> data);
  // The first complete frame (valid until pop()), or why there is none: a
  // frame that cannot fit the buffer is an overflow.
  Next peek(CtrlFrame* frame) const;
  // Removes the frame peek() returned and moves the rest to the front.
  void pop();
  void clear() { fill_ = 0; }
  std::size_t size() const { return fill_; }

 private:
  std::uint8_t buf_[kCtrlBufSize] = {};
  std::size_t fill_ = 0;
};

// The text of a keyboard open (0x21) or text change (0x24) payload.
enum class CtrlTextResult { kOk, kTooShort, kBeyondMessage };
CtrlTextResult ctrl_keyboard_text(std::uint16_t type, std::span<const std::uint8_t> payload, std::string* text);

// The checks of a session id message, in their order.
enum class CtrlSessionIdResult { kValid, kEmpty, kTooLong, kTooShort, kInvalidCharacters };
CtrlSessionIdResult ctrl_session_id_check(std::span<const std::uint8_t> payload, std::string* id);

// What the console's RP-Server-Type asks of the video profile.
struct CtrlDowngrade {
  bool resolution = false;
  bool codec = false;
};
CtrlDowngrade ctrl_server_type_downgrade(std::uint8_t server_type, bool allow_downgrade, QuorinVideoProfile* profile);

// The display-state logic of messages 0x01 and 0x16: each returns whether
// to call the display-state callback and with what.
struct CtrlDisplayState {
  bool cant_display_pending = false;
  bool cant_display = false;
  enum class Notify { kNone, kCanDisplay, kCannotDisplay };
  Notify on_display_state(std::span<const std::uint8_t> payload);
  Notify on_content_restriction(std::span<const std::uint8_t> payload);
};

// The login PIN dialogue of messages 0x04 and 0x05.
struct CtrlLoginState {
  bool pin_requested = false;
  enum class Result { kIgnored, kSuccess, kIncorrectAskAgain, kIncorrectNotRequested, kOtherState };
  void on_pin_request() { pin_requested = true; }
  // An empty payload is ignored; otherwise its first byte is the state.
  Result on_login_result(std::span<const std::uint8_t> payload);
};

}  // namespace quorin
