// The play session's messages, written and read in one place for the engine,
// the launcher, ostrel-ctl, the tests and the benches: SessionStart (40),
// SessionStop (41), SessionState (140), PinRequest (148) and
// StreamStats (151).
//
// Each reader returns nothing when the payload ends before its layout does,
// except where an absent trailing field has a default (41, and the options
// of 40).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "ostrel/messages.h"
#include "ostrel/wire.h"
#include "platform/secure_wipe.h"

namespace ostrel {

// The codec byte of 40; any other value counts as H.264.
enum class VideoCodec : std::uint8_t { H264 = 0, Hevc = 1, HevcHdr10 = 2 };

// The optional tail of 40. A request without it gets these defaults.
struct SessionStartOptions {
  std::uint32_t min_bitrate = 0;  // kbit/s, 0: none
  std::uint32_t loss_max = 50;    // tenths of a percent (5.0 %)
  bool packet_priority = false;
  bool keyboard = false;  // the client takes over the console's on-screen keyboard
};

// SessionStart (40). Holds the link's keys and the PSN token: wiped when it goes.
struct SessionStart {
  std::string address;  // unused over the internet
  bool ps5 = false;     // the console kind; a PS4 is false
  std::array<std::uint8_t, 16> regist_key{};
  std::array<std::uint8_t, 16> rp_key{};
  std::array<std::uint8_t, 8> psn_account_id{};
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate = 0;  // kbit/s, 0: the resolution's own
  std::uint8_t codec = static_cast<std::uint8_t>(VideoCodec::H264);
  bool dualsense = false;
  bool internet = false;
  std::string psn_token;  // used only over the internet
  std::array<std::uint8_t, 32> console_id{};
  // Absent: the defaults of SessionStartOptions. Read only when the whole tail is there.
  std::optional<SessionStartOptions> options;

  SessionStartOptions options_or_defaults() const { return options.value_or(SessionStartOptions{}); }

  SessionStart() = default;
  SessionStart(const SessionStart&) = default;
  SessionStart& operator=(const SessionStart&) = default;
  ~SessionStart() {
    platform::secure_wipe(regist_key);
    platform::secure_wipe(rp_key);
    platform::secure_wipe(psn_token.data(), psn_token.size());
  }
};

inline constexpr std::size_t kSessionStartOptionsSize = 10;

inline MessageBuilder build_session_start(const SessionStart& s) {
  MessageBuilder m(msg_type(Msg::SessionStart), 160 + s.address.size() + s.psn_token.size());
  m.string(s.address).boolean(s.ps5).bytes(s.regist_key).bytes(s.rp_key).bytes(s.psn_account_id);
  m.u32(s.height).u32(s.fps).u32(s.bitrate).u8(s.codec).boolean(s.dualsense).boolean(s.internet);
  m.string(s.psn_token).bytes(s.console_id);
  if (s.options)
    m.u32(s.options->min_bitrate)
        .u32(s.options->loss_max)
        .boolean(s.options->packet_priority)
        .boolean(s.options->keyboard);
  return m;
}

// Nothing when the payload ends before the end of the console id; the
// options are read only when all their bytes follow it.
inline std::optional<SessionStart> read_session_start(std::span<const std::uint8_t> payload) {
  PayloadReader r(payload);
  std::optional<SessionStart> out(std::in_place);
  SessionStart& s = *out;
  s.address = r.string();
  s.ps5 = r.boolean();
  r.bytes(s.regist_key);
  r.bytes(s.rp_key);
  r.bytes(s.psn_account_id);
  s.height = r.u32();
  s.fps = r.u32();
  s.bitrate = r.u32();
  s.codec = r.u8();
  s.dualsense = r.boolean();
  s.internet = r.boolean();
  s.psn_token = r.string();
  r.bytes(s.console_id);
  if (!r.ok()) {
    out.reset();
    return out;
  }
  if (r.remaining() >= kSessionStartOptionsSize) {
    SessionStartOptions& o = s.options.emplace();
    o.min_bitrate = r.u32();
    o.loss_max = r.u32();
    o.packet_priority = r.boolean();
    o.keyboard = r.boolean();
  }
  return out;
}

// SessionStop (41): the ask-rest-mode byte is optional (absent: no).
inline MessageBuilder build_session_stop(bool rest) {
  MessageBuilder m(msg_type(Msg::SessionStop), 16);
  m.boolean(rest);
  return m;
}
inline bool read_session_stop(std::span<const std::uint8_t> payload) {
  return PayloadReader(payload).boolean();
}

// SessionState (140).
struct SessionState {
  SessionStateKind state = SessionStateKind::Progress;
  bool failed = false;  // with Ended: the session ended by a failure
  std::string text;     // progress or end text, may be empty
  std::string code;     // end code, empty otherwise
};

inline MessageBuilder build_session_state(const SessionState& s) {
  MessageBuilder m(msg_type(Msg::SessionState), 64 + s.text.size() + s.code.size());
  m.u8(static_cast<std::uint8_t>(s.state)).boolean(s.failed).string(s.text).string(s.code);
  return m;
}

// A state byte outside 1 to 3 is read as it stands: the caller ignores what it does not know.
inline std::optional<SessionState> read_session_state(std::span<const std::uint8_t> payload) {
  PayloadReader r(payload);
  SessionState s;
  s.state = static_cast<SessionStateKind>(r.u8());
  s.failed = r.boolean();
  s.text = r.string();
  s.code = r.string();
  if (!r.ok()) return std::nullopt;
  return s;
}

// PinRequest (148): whether the previous PIN was wrong.
inline MessageBuilder build_pin_request(bool previous_wrong) {
  MessageBuilder m(msg_type(Msg::PinRequest), 16);
  m.boolean(previous_wrong);
  return m;
}
inline std::optional<bool> read_pin_request(std::span<const std::uint8_t> payload) {
  PayloadReader r(payload);
  const bool wrong = r.boolean();
  if (!r.ok()) return std::nullopt;
  return wrong;
}

// StreamStats (151), once a second while streaming.
struct StreamStats {
  std::uint64_t packets_received = 0;
  std::uint64_t packets_lost = 0;
  std::uint32_t rtt_us = 0;  // 1,000 when the network test failed
  std::uint64_t failed_frames = 0;
  std::uint64_t keyframe_requests = 0;
  std::uint32_t console_kbps = 0;  // the bitrate the console last announced, 0 until it does
};

inline constexpr std::size_t kStreamStatsSize = 8 + 8 + 4 + 8 + 8 + 4;

inline MessageBuilder build_stream_stats(const StreamStats& s) {
  MessageBuilder m(msg_type(Msg::StreamStats), kFrameHeaderSize + kStreamStatsSize, MessageBuilder::Wipe::kNo);
  m.u64(s.packets_received).u64(s.packets_lost).u32(s.rtt_us);
  m.u64(s.failed_frames).u64(s.keyframe_requests).u32(s.console_kbps);
  return m;
}

inline std::optional<StreamStats> read_stream_stats(std::span<const std::uint8_t> payload) {
  PayloadReader r(payload);
  StreamStats s;
  s.packets_received = r.u64();
  s.packets_lost = r.u64();
  s.rtt_us = r.u32();
  s.failed_frames = r.u64();
  s.keyframe_requests = r.u64();
  s.console_kbps = r.u32();
  if (!r.ok()) return std::nullopt;
  return s;
}

}  // namespace ostrel
