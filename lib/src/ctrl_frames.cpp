// The Ctrl channel's byte formats.
#include "ctrl_frames.h"

#include <cstdio>
#include <cstring>

namespace quorin {

namespace {

// Reads four bytes as a big-endian unsigned value, the byte order of every length and counter in
// these formats.
std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void write_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Picks the request path by target and relies on the enum's order: PS4 targets other than the two
// named ones fall to the second path, and PS5_UNKNOWN and above fall to the third.
const char* ctrl_path(std::int32_t target) {
  if (target == QUORIN_TARGET_PS4_8 || target == QUORIN_TARGET_PS4_9) return "/sce/rp/session/ctrl";
  if (target < QUORIN_TARGET_PS5_UNKNOWN) return "/sie/ps4/rp/sess/ctrl";
  return "/sie/ps5/rp/sess/ctrl";
}

}  // namespace

// Formats into a fixed 512-byte stack buffer. Each optional header is either its name, value and
// CRLF, or three empty strings. The final CRLF after the headers makes the blank line that ends
// the request, and a missing RP-Version string is sent as an empty value.
QuorinError ctrl_request_format(const CtrlRequestValues& v, std::string* out) {
  const char* version = rp_version_string(v.target);
  const bool bitrate = !v.start_bitrate.empty();
  const bool streaming = !v.streaming_type.empty();
  char buf[kCtrlBufSize];
  const int n = std::snprintf(
      buf, sizeof(buf),
      "GET %s HTTP/1.1\r\nHost: %s:%d\r\nUser-Agent: remoteplay Windows\r\nConnection: keep-alive\r\n"
      "Content-Length: 0\r\nRP-Auth: %s\r\nRP-Version: %s\r\nRP-Did: %s\r\nRP-ControllerType: 3\r\n"
      "RP-ClientType: 11\r\nRP-OSType: %s\r\nRP-ConPath: 1\r\n%s%s%s%s%s%s\r\n",
      ctrl_path(v.target), v.host_text.c_str(), static_cast<int>(v.port), v.auth.c_str(), version ? version : "",
      v.did.c_str(), v.os_type.c_str(), bitrate ? "RP-StartBitrate: " : "", v.start_bitrate.c_str(),
      bitrate ? "\r\n" : "", streaming ? "RP-StreamingType: " : "", v.streaming_type.c_str(), streaming ? "\r\n" : "");
  // snprintf returns the full length it wanted, so a result of 512 or more means the text was cut,
  // and it is refused instead of being sent partly.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof(buf)) return QUORIN_ERR_BUF_TOO_SMALL;
  out->assign(buf, static_cast<std::size_t>(n));
  return QUORIN_ERR_SUCCESS;
}

// Example: type 0x1fe with a 3-byte payload gives 00 00 00 03 01 fe 00 00.
void ctrl_frame_header(std::uint16_t type, std::uint32_t payload_size, std::uint8_t out[kCtrlFrameHeaderSize]) {
  write_be32(out, payload_size);
  out[4] = static_cast<std::uint8_t>(type >> 8);
  out[5] = static_cast<std::uint8_t>(type);
  out[6] = 0;
  out[7] = 0;
}

// Layout: the counter at offset 0, the text length at offsets 4 and 32, zeros elsewhere up to 36,
// then the text without a terminator. Counter 7 with "hi" gives 38 bytes.
std::vector<std::uint8_t> ctrl_keyboard_set_text_payload(std::uint32_t counter, std::string_view text) {
  std::vector<std::uint8_t> p(36 + text.size(), 0);
  const auto len = static_cast<std::uint32_t>(text.size());
  write_be32(p.data(), counter);
  write_be32(p.data() + 4, len);
  write_be32(p.data() + 32, len);
  std::memcpy(p.data() + 36, text.data(), text.size());
  return p;
}

std::span<const std::uint8_t> ctrl_mic_toggle_payload(bool unmute) {
  static const std::uint8_t kMute[4] = {0x00, 0x01, 0x01, 0x59};
  static const std::uint8_t kUnmute[4] = {0x00, 0x01, 0x00, 0x59};
  return unmute ? std::span<const std::uint8_t>(kUnmute) : std::span<const std::uint8_t>(kMute);
}

// A partial copy still advances the fill, so the caller sees false with the buffer full.
bool CtrlReceiveBuffer::append(std::span<const std::uint8_t> data) {
  const std::size_t n = std::min(data.size(), kCtrlBufSize - fill_);
  std::memcpy(buf_ + fill_, data.data(), n);
  fill_ += n;
  return n == data.size();
}

CtrlReceiveBuffer::Next CtrlReceiveBuffer::peek(CtrlFrame* frame) const {
  if (fill_ < kCtrlFrameHeaderSize) return Next::kNeedMore;
  // Sums in 64 bits so that a size field near 2^32 cannot wrap. A header claiming 600 bytes gives
  // 608, more than the 512-byte buffer, and is reported as overflow instead of waiting forever. A
  // claim of 10 with 12 bytes held needs 18, so it waits.
  const std::uint64_t total = std::uint64_t{read_be32(buf_)} + kCtrlFrameHeaderSize;
  if (total > fill_) return total > kCtrlBufSize ? Next::kOverflow : Next::kNeedMore;
  frame->type = static_cast<std::uint16_t>((buf_[4] << 8) | buf_[5]);
  frame->payload = {buf_ + kCtrlFrameHeaderSize, static_cast<std::size_t>(total) - kCtrlFrameHeaderSize};
  return Next::kFrame;
}

// Recomputes the frame length from the header and does nothing unless a whole frame is held, so
// calling it without a successful peek leaves the buffer unchanged.
void CtrlReceiveBuffer::pop() {
  if (fill_ < kCtrlFrameHeaderSize) return;
  const std::uint64_t total = std::uint64_t{read_be32(buf_)} + kCtrlFrameHeaderSize;
  if (total > fill_) return;
  std::memmove(buf_, buf_ + total, fill_ - static_cast<std::size_t>(total));
  fill_ -= static_cast<std::size_t>(total);
}

// An open message (0x21) carries its length at offset 28 and its text from 32. Any other type is
// read as a text change, with the length at 8 and the text from 40. The size check comes first, so
// the subtraction below cannot underflow.
CtrlTextResult ctrl_keyboard_text(std::uint16_t type, std::span<const std::uint8_t> payload, std::string* text) {
  const bool open = type == CTRL_MSG_KEYBOARD_OPEN;
  const std::size_t min_size = open ? 32 : 40;
  const std::size_t length_at = open ? 28 : 8;
  if (payload.size() < min_size) return CtrlTextResult::kTooShort;
  const std::uint32_t length = read_be32(payload.data() + length_at);
  if (length > payload.size() - min_size) return CtrlTextResult::kBeyondMessage;
  text->assign(reinterpret_cast<const char*>(payload.data() + min_size), length);
  return CtrlTextResult::kOk;
}

// Byte 0 is skipped, and the payload must be 25 to 79 bytes, so the id is 24 to 78 alphanumeric
// ASCII characters. A 30-byte payload yields a 29-character id; a 1-byte payload counts as empty.
CtrlSessionIdResult ctrl_session_id_check(std::span<const std::uint8_t> payload, std::string* id) {
  if (payload.size() <= 1) return CtrlSessionIdResult::kEmpty;
  if (payload.size() >= 80) return CtrlSessionIdResult::kTooLong;
  if (payload.size() <= 24) return CtrlSessionIdResult::kTooShort;
  for (std::size_t i = 1; i < payload.size(); i++) {
    const std::uint8_t c = payload[i];
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return CtrlSessionIdResult::kInvalidCharacters;
  }
  id->assign(reinterpret_cast<const char*>(payload.data() + 1), payload.size() - 1);
  return CtrlSessionIdResult::kValid;
}

// Types above 1 leave the profile untouched. Type 0 with downgrade allowed turns a 1080-line
// profile into preset 3, keeping 60 fps only if that was the maximum. Types 0 and 1 both force
// H.264, and the result reports which changes were made.
CtrlDowngrade ctrl_server_type_downgrade(std::uint8_t server_type, bool allow_downgrade, QuorinVideoProfile* profile) {
  CtrlDowngrade d;
  if (server_type > 1) return d;
  if (server_type == 0 && allow_downgrade && profile->height == 1080) {
    const std::int32_t fps = profile->max_fps == 60 ? 60 : 30;
    video_profile_preset(profile, 3, fps);
    d.resolution = true;
  }
  if (profile->codec != QUORIN_CODEC_H264) {
    profile->codec = QUORIN_CODEC_H264;
    d.codec = true;
  }
  return d;
}

// A first byte of 1 only marks a pending cannot-display, which a later content restriction
// reports. A first byte of 0 clears the pending mark and reports can-display, unless
// cannot-display is already in force.
CtrlDisplayState::Notify CtrlDisplayState::on_display_state(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return Notify::kNone;
  if (payload[0] == 1) {
    cant_display_pending = true;
  } else if (payload[0] == 0 && !cant_display) {
    cant_display_pending = false;
    return Notify::kCanDisplay;
  }
  return Notify::kNone;
}

// The exact pair 01 ff is the clearing form and ends cannot-display without a notification. Any
// other payload, while a cannot-display is pending and not yet shown, turns it on and reports it
// once.
CtrlDisplayState::Notify CtrlDisplayState::on_content_restriction(std::span<const std::uint8_t> payload) {
  const bool clear_pair = payload.size() == 2 && payload[0] == 0x01 && payload[1] == 0xff;
  Notify n = Notify::kNone;
  if (cant_display_pending && !clear_pair && !cant_display) {
    cant_display = true;
    n = Notify::kCannotDisplay;
  }
  if (cant_display && clear_pair) cant_display = false;
  return n;
}

// Only state 0 clears the PIN request. State 1 is split by whether a PIN prompt was outstanding,
// so the caller knows whether to ask again.
CtrlLoginState::Result CtrlLoginState::on_login_result(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return Result::kIgnored;
  switch (payload[0]) {
    case 0: pin_requested = false; return Result::kSuccess;
    case 1: return pin_requested ? Result::kIncorrectAskAgain : Result::kIncorrectNotRequested;
    default: return Result::kOtherState;
  }
}

}  // namespace quorin
