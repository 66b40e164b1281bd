// The session driver's rules that need no session: reading the start
// request, choosing the video profile, the button mapping, the end of a
// session as the client sees it, and the small conversions of the forwards.
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/media_messages.h"
#include "ostrel/session_messages.h"
#include "ostrel/wire.h"
#include "quorin/media_types.h"
#include "quorin/session.h"

namespace ostrel {

// SessionStart (40) as read from the pipe.
using SessionRequest = SessionStart;

// Nothing when the payload ends before the end of the console id.
std::optional<SessionRequest> ReadSessionRequest(PayloadReader& r);

// The sandbox allows only consoles on this PC: never the internet, and only 127.x.x.x.
bool SandboxAllows(const SessionRequest& request);

// The profile a request asks for: the preset of its height, its frame rate
// rule, its bitrate (capped at 100,000) and codec.
quorin::QuorinVideoProfile ChooseVideoProfile(std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate,
                                              std::uint8_t codec);

// "H.264", "HEVC" or "HEVC HDR10".
const char* CodecLabel(std::int32_t codec);

// Client button bits (message 42) to the controller state's bits.
std::uint32_t MapButtons(std::uint32_t client);

// ControllerState (42): buttons mapped, triggers, sticks and touches copied.
struct ControllerReport {
  quorin::ControllerState state;
  bool has_motion = false;
  float gyro[3] = {};
  float accel[3] = {};
  std::uint64_t timestamp_us = 0;
};
// Nothing unless all 57 bytes were there.
std::optional<ControllerReport> ReadControllerReport(PayloadReader& r);

// The console's intensity (0 off, 1 strong, 2 medium, 3 weak) as 147 sends
// it (0 off, 3 strong, 2 medium, 1 weak); anything above 3 counts as strong.
std::uint8_t MapIntensity(std::uint8_t console_value);

// KeyboardText (47): at most 4,096 bytes, never ending inside a UTF-8
// character, and ending at the first zero byte.
std::string CutKeyboardText(std::string_view text);

// How a quit reaches the client (140, state 3).
struct SessionEnd {
  std::string text;
  std::string code;
  bool failed = true;
};
struct SessionEndFacts {
  quorin::QuorinQuitReason reason = quorin::QUORIN_QUIT_REASON_NONE;
  std::string_view console_reason;  // empty when the console gave none
  bool psn_keys_timeout = false;
  std::uint32_t rp_application_reason = 0;
  bool login_refused = false;
};
SessionEnd EndOfSession(const SessionEndFacts& facts);

// The two set-up lines: "Connecting to ..." always, "Session options: ..."
// only when an option differs from its default (empty otherwise).
std::string ConnectingLine(const SessionRequest& request, std::uint32_t bitrate_in_force);
std::string SessionOptionsLine(const SessionRequest& request, std::uint32_t min_bitrate, bool link_mode);

}  // namespace ostrel
