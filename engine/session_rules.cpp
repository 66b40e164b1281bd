/*
 * Turns a session request and the library's quit facts into what the session driver uses and
 * shows. The request is read from the rest of the payload and checked against the sandbox rule.
 * Its height picks a preset for the video profile, and it is described in the connecting and
 * options lines. Controller input is converted bit by bit and field by field, while keyboard text
 * and rumble intensity get small conversions. EndOfSession folds the quit reason and the extra
 * registration facts into a text, a short code and a failed flag.
 */
#include "session_rules.h"

#include <algorithm>
#include <cstdio>

#include "platform/utf8.h"

namespace ostrel {

namespace {

constexpr std::uint32_t kMaxBitrate = 100000;
constexpr std::size_t kMaxKeyboardText = 4096;

// A row covers every height up to up_to_height. The rows rise in order, so the first match is the
// smallest preset that fits, and the last row catches everything above 720.
struct Preset {
  std::uint32_t up_to_height;
  std::int32_t width, height, bitrate;
};
constexpr Preset kPresets[] = {
    {360, 640, 360, 2000},
    {540, 960, 540, 6000},
    {720, 1280, 720, 10000},
    {0xffffffffu, 1920, 1080, 15000},
};

// snprintf cuts output longer than 511 characters, and the buffer always ends in a zero.
std::string Format(const char* fmt, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof(buf), fmt, args...);
  return buf;
}

}  // namespace

std::optional<SessionRequest> ReadSessionRequest(PayloadReader& r) {
  return read_session_start(r.rest());
}

bool SandboxAllows(const SessionRequest& request) {
  if (request.internet) return false;
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  if (std::sscanf(request.address.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return false;
  // Only the first number is pinned to 127. The others are range-checked here because %u accepts
  // any unsigned value.
  return a == 127 && b < 256 && c < 256 && d < 256;
}

quorin::QuorinVideoProfile ChooseVideoProfile(std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate,
                                              std::uint8_t codec) {
  const Preset* preset = &kPresets[3];
  // Example: height 600 passes the 360 and 540 rows and stops at 720, giving 1280x720 at 10,000
  // kbps.
  for (const auto& p : kPresets)
    if (height <= p.up_to_height) {
      preset = &p;
      break;
    }
  quorin::QuorinVideoProfile profile;
  profile.width = preset->width;
  profile.height = preset->height;
  profile.bitrate = preset->bitrate;
  // Any rate up to 30, 0 included, gives 30; anything higher gives 60.
  profile.max_fps = fps <= 30 ? 30 : 60;
  // A bitrate of 0 keeps the preset's value. Any other value replaces it after the cap, so 150,000
  // becomes 100,000.
  if (bitrate != 0) profile.bitrate = static_cast<std::int32_t>(std::min(bitrate, kMaxBitrate));
  // Codec values other than 1 and 2 fall back to H.264.
  profile.codec = codec == 1   ? quorin::QUORIN_CODEC_H265
                  : codec == 2 ? quorin::QUORIN_CODEC_H265_HDR
                               : quorin::QUORIN_CODEC_H264;
  return profile;
}

const char* CodecLabel(std::int32_t codec) {
  switch (codec) {
    case quorin::QUORIN_CODEC_H265: return "HEVC";
    case quorin::QUORIN_CODEC_H265_HDR: return "HEVC HDR10";
    default: return "H.264";
  }
}

std::uint32_t MapButtons(std::uint32_t client) {
  // Client bits 0-3 (face buttons) and 4-7 (directions) swap places with the
  // console's order; 12 and 13 trade places; 8-11, 14 and 15 stay.
  static constexpr std::uint8_t kTo[16] = {6, 7, 4, 5, 0, 1, 2, 3, 8, 9, 10, 11, 13, 12, 14, 15};
  std::uint32_t out = 0;
  // Each set client bit moves to the position kTo gives it, and bits above 15 are dropped.
  // Example: 0x1001 (bits 0 and 12) becomes bits 6 and 13, which is 0x2040.
  for (unsigned bit = 0; bit < 16; bit++)
    if (client & (1u << bit)) out |= 1u << kTo[bit];
  return out;
}

std::optional<ControllerReport> ReadControllerReport(PayloadReader& r) {
  const auto wire = read_controller_state(r.rest());
  if (!wire) return std::nullopt;
  ControllerReport c;
  auto& s = c.state;
  s.button_bits = MapButtons(wire->buttons);
  s.left_trigger = wire->l2;
  s.right_trigger = wire->r2;
  s.left_stick_x = wire->left_x;
  s.left_stick_y = wire->left_y;
  s.right_stick_x = wire->right_x;
  s.right_stick_y = wire->right_y;
  for (std::size_t i = 0; i < wire->touches.size(); i++) {
    const ControllerTouch& t = wire->touches[i];
    s.touches[i].x = t.x;
    s.touches[i].y = t.y;
    // The no-touch marker becomes -1. Any other id keeps its low seven bits, so it is always a
    // non-negative int8.
    s.touches[i].id = t.id == kNoTouch ? -1 : static_cast<std::int8_t>(t.id & 0x7f);
  }
  c.has_motion = wire->has_motion;
  std::copy(wire->gyro.begin(), wire->gyro.end(), c.gyro);
  std::copy(wire->accel.begin(), wire->accel.end(), c.accel);
  c.timestamp_us = wire->timestamp_us;
  return c;
}

std::uint8_t MapIntensity(std::uint8_t console_value) {
  static constexpr std::uint8_t kTo[4] = {0, 3, 2, 1};
  // Values above 3 come out as 3, which is the client's strong.
  return console_value > 3 ? 3 : kTo[console_value];
}

std::string CutKeyboardText(std::string_view text) {
  // The UTF-8 cut comes first, so the zero search only scans the bytes that are kept.
  text = text.substr(0, platform::utf8_cut(text, kMaxKeyboardText));
  if (const auto zero = text.find('\0'); zero != std::string_view::npos) text = text.substr(0, zero);
  return std::string(text);
}

SessionEnd EndOfSession(const SessionEndFacts& f) {
  SessionEnd end;
  end.text = quorin::quit_reason_string(f.reason);
  if (!f.console_reason.empty()) end.text += ": " + std::string(f.console_reason);
  switch (f.reason) {
    case quorin::QUORIN_QUIT_REASON_SESSION_REQUEST_CONNECTION_REFUSED: end.code = "refused"; break;
    case quorin::QUORIN_QUIT_REASON_SESSION_REQUEST_RP_IN_USE: end.code = "in-use"; break;
    case quorin::QUORIN_QUIT_REASON_SESSION_REQUEST_RP_CRASH: end.code = "crash"; break;
    case quorin::QUORIN_QUIT_REASON_SESSION_REQUEST_RP_VERSION_MISMATCH: end.code = "version"; break;
    case quorin::QUORIN_QUIT_REASON_CTRL_UNKNOWN:
    case quorin::QUORIN_QUIT_REASON_CTRL_CONNECT_FAILED:
    case quorin::QUORIN_QUIT_REASON_CTRL_CONNECTION_REFUSED: end.code = "ctrl"; break;
    case quorin::QUORIN_QUIT_REASON_STREAM_CONNECTION_UNKNOWN:
    case quorin::QUORIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_DISCONNECTED: end.code = "disconnected"; break;
    case quorin::QUORIN_QUIT_REASON_PSN_REGIST_FAILED:
      if (f.psn_keys_timeout) {
        end.code = "psn-timeout";
        // This text replaces the whole line, dropping both the library text and any console
        // reason.
        end.text = "The console was reached through PSN but did not send its keys in time";
      } else {
        end.code = "psn-regist";
        // The application reason is appended in lower-case hex: 0x1f gives "psn-regist:1f".
        if (f.rp_application_reason != 0) end.code += Format(":%x", f.rp_application_reason);
      }
      break;
    default: break;
  }
  // A refused login only names the end when no quit reason above has set a code.
  if (end.code.empty() && f.login_refused) {
    end.code = "login-refused";
    end.text = "The console turned the session down when it started (its sign-in step)";
  }
  // Only a stop and a remote shutdown count as normal ends. Every other reason, NONE included, is
  // a failure.
  end.failed = f.reason != quorin::QUORIN_QUIT_REASON_STOPPED &&
               f.reason != quorin::QUORIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_SHUTDOWN;
  return end;
}

std::string ConnectingLine(const SessionRequest& request, std::uint32_t bitrate_in_force) {
  const std::string where = request.internet ? std::string("the console over the internet") : request.address;
  // The profile is built only for its codec label. The bitrate shown is bitrate_in_force, not the
  // request's.
  const auto profile = ChooseVideoProfile(request.height, request.fps, request.bitrate, request.codec);
  return Format("Connecting to %s (%s, %up, %u kbps, %s)", where.c_str(), request.ps5 ? "PS5" : "PS4", request.height,
                bitrate_in_force, CodecLabel(profile.codec));
}

std::string SessionOptionsLine(const SessionRequest& request, std::uint32_t min_bitrate, bool link_mode) {
  const SessionStartOptions options = request.options_or_defaults();
  // Loss is in tenths of a percent and capped at 1000, so 250 shows as 25.0 %.
  const std::uint32_t loss = std::min(options.loss_max, 1000u);
  const bool priority = options.packet_priority && !link_mode;
  // The line is empty in link mode, and also when every value it would show equals its default.
  // Packet priority counts only outside link mode.
  if (link_mode || (min_bitrate == 0 && loss == SessionStartOptions{}.loss_max && !options.keyboard && !priority))
    return {};
  return Format(
      "Session options: minimum bitrate %u kbps, loss reported up to %.1f %%, packet priority %s, on-screen keyboard "
      "%s",
      min_bitrate, loss / 10.0, priority ? "on" : "off", options.keyboard ? "taken over" : "left to the console");
}

}  // namespace ostrel
