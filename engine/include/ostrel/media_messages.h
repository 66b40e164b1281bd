// The stream's messages, written and read in one place for the engine, the
// launcher, ostrel-ctl, the tests and the benches: ControllerState (42),
// MicrophoneSwitch (45),
// VideoFrame (141), AudioFormat (142), Rumble (145), TriggerEffects (146),
// FeedbackIntensity (147), DisplayBlocked (150) and the messages that are one
// string (43, 47, 121, 149, 153, 154).
//
// Pictures and sound are not secret: their builders do not wipe.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/messages.h"
#include "ostrel/wire.h"

namespace ostrel {

// ControllerState (42): always 57 bytes.
inline constexpr std::size_t kControllerStateSize = 57;
inline constexpr std::uint8_t kNoTouch = 255;

struct ControllerTouch {
  std::uint8_t id = kNoTouch;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
};

struct ControllerState {
  std::uint32_t buttons = 0;  // client layout
  std::uint8_t l2 = 0;
  std::uint8_t r2 = 0;
  std::int16_t left_x = 0, left_y = 0, right_x = 0, right_y = 0;
  std::array<ControllerTouch, 2> touches{};
  bool has_motion = false;  // the motion fields below are valid
  std::array<float, 3> gyro{};
  std::array<float, 3> accel{};
  std::uint64_t timestamp_us = 0;  // motion sample time
};

inline std::array<std::uint8_t, kControllerStateSize> encode_controller_state(const ControllerState& s) {
  std::array<std::uint8_t, kControllerStateSize> out{};
  std::size_t at = 0;
  auto put = [&](const auto& v) {
    std::memcpy(out.data() + at, &v, sizeof(v));
    at += sizeof(v);
  };
  put(s.buttons);
  put(s.l2);
  put(s.r2);
  put(s.left_x);
  put(s.left_y);
  put(s.right_x);
  put(s.right_y);
  for (const ControllerTouch& t : s.touches) {
    put(t.id);
    put(t.x);
    put(t.y);
  }
  put(static_cast<std::uint8_t>(s.has_motion ? 1 : 0));
  for (float g : s.gyro) put(g);
  for (float a : s.accel) put(a);
  put(s.timestamp_us);
  return out;
}

// From a report already encoded (the launcher keeps the last one it sent).
inline MessageBuilder build_controller_state(std::span<const std::uint8_t, kControllerStateSize> encoded) {
  MessageBuilder m(msg_type(Msg::ControllerState), kFrameHeaderSize + kControllerStateSize, MessageBuilder::Wipe::kNo);
  m.bytes(encoded);
  return m;
}
inline MessageBuilder build_controller_state(const ControllerState& s) {
  return build_controller_state(encode_controller_state(s));
}

// Nothing unless all 57 bytes are there.
inline std::optional<ControllerState> read_controller_state(std::span<const std::uint8_t> payload) {
  PayloadReader r(payload);
  ControllerState s;
  s.buttons = r.u32();
  s.l2 = r.u8();
  s.r2 = r.u8();
  s.left_x = r.i16();
  s.left_y = r.i16();
  s.right_x = r.i16();
  s.right_y = r.i16();
  for (ControllerTouch& t : s.touches) {
    t.id = r.u8();
    t.x = r.u16();
    t.y = r.u16();
  }
  s.has_motion = r.boolean();
  for (float& g : s.gyro) g = r.f32();
  for (float& a : s.accel) a = r.f32();
  s.timestamp_us = r.u64();
  if (!r.ok()) return std::nullopt;
  return s;
}

// VideoFrame (141): a 13-byte head, then the frame's bytes to the end.
inline constexpr std::size_t kVideoFrameHeadSize = 8 + 4 + 1;

struct VideoFrame {
  std::uint64_t receive_time = 0;       // the engine's monotonic clock when it handed the frame over
  std::int32_t frames_lost = 0;         // before this one
  bool recovered = false;               // repaired by error correction
  std::span<const std::uint8_t> bytes;  // a view into the payload it was read from
};

inline MessageBuilder build_video_frame(const VideoFrame& f) {
  MessageBuilder m(msg_type(Msg::VideoFrame), kFrameHeaderSize + kVideoFrameHeadSize + f.bytes.size(),
                   MessageBuilder::Wipe::kNo);
  m.u64(f.receive_time).i32(f.frames_lost).boolean(f.recovered).bytes(f.bytes);
  return m;
}

// Nothing when the head is cut short; the frame's bytes may be empty.
inline std::optional<VideoFrame> read_video_frame(std::span<const std::uint8_t> payload) {
  PayloadReader r(payload);
  VideoFrame f;
  f.receive_time = r.u64();
  f.frames_lost = r.i32();
  f.recovered = r.boolean();
  if (!r.ok()) return std::nullopt;
  f.bytes = r.rest();
  return f;
}

// AudioFormat (142).
struct AudioFormat {
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;  // samples per second
};

inline MessageBuilder build_audio_format(const AudioFormat& a) {
  MessageBuilder m(msg_type(Msg::AudioFormat), 16, MessageBuilder::Wipe::kNo);
  m.u32(a.channels).u32(a.rate);
  return m;
}
inline std::optional<AudioFormat> read_audio_format(std::span<const std::uint8_t> payload) {
  PayloadReader r(payload);
  AudioFormat a;
  a.channels = r.u32();
  a.rate = r.u32();
  if (!r.ok()) return std::nullopt;
  return a;
}

// Rumble (145): motor strengths.
struct Rumble {
  std::uint8_t left = 0;
  std::uint8_t right = 0;
};

inline MessageBuilder build_rumble(const Rumble& r) {
  MessageBuilder m(msg_type(Msg::Rumble), 16, MessageBuilder::Wipe::kNo);
  m.u8(r.left).u8(r.right);
  return m;
}
inline std::optional<Rumble> read_rumble(std::span<const std::uint8_t> payload) {
  PayloadReader r(payload);
  Rumble out;
  out.left = r.u8();
  out.right = r.u8();
  if (!r.ok()) return std::nullopt;
  return out;
}

// TriggerEffects (146).
struct TriggerEffects {
  std::uint8_t type_left = 0;
  std::uint8_t type_right = 0;
  std::array<std::uint8_t, 10> left{};
  std::array<std::uint8_t, 10> right{};
};

inline MessageBuilder build_trigger_effects(const TriggerEffects& t) {
  MessageBuilder m(msg_type(Msg::TriggerEffects), 32, MessageBuilder::Wipe::kNo);
  m.u8(t.type_left).u8(t.type_right).bytes(t.left).bytes(t.right);
  return m;
}
inline std::optional<TriggerEffects> read_trigger_effects(std::span<const std::uint8_t> payload) {
  PayloadReader r(payload);
  TriggerEffects t;
  t.type_left = r.u8();
  t.type_right = r.u8();
  r.bytes(t.left);
  r.bytes(t.right);
  if (!r.ok()) return std::nullopt;
  return t;
}

// FeedbackIntensity (147): each 0 off, 1 weak, 2 medium, 3 strong.
enum class Intensity : std::uint8_t { Off = 0, Weak = 1, Medium = 2, Strong = 3 };

struct FeedbackIntensity {
  Intensity haptics = Intensity::Off;
  Intensity triggers = Intensity::Off;
};

inline MessageBuilder build_feedback_intensity(const FeedbackIntensity& f) {
  MessageBuilder m(msg_type(Msg::FeedbackIntensity), 16, MessageBuilder::Wipe::kNo);
  m.u8(static_cast<std::uint8_t>(f.haptics)).u8(static_cast<std::uint8_t>(f.triggers));
  return m;
}
// Values above 3 are read as they stand.
inline std::optional<FeedbackIntensity> read_feedback_intensity(std::span<const std::uint8_t> payload) {
  PayloadReader r(payload);
  FeedbackIntensity f;
  f.haptics = static_cast<Intensity>(r.u8());
  f.triggers = static_cast<Intensity>(r.u8());
  if (!r.ok()) return std::nullopt;
  return f;
}

// MicrophoneSwitch (45): on or off; off when absent.
inline MessageBuilder build_microphone_switch(bool on) {
  MessageBuilder m(msg_type(Msg::MicrophoneSwitch), 16, MessageBuilder::Wipe::kNo);
  m.boolean(on);
  return m;
}
inline bool read_microphone_switch(std::span<const std::uint8_t> payload) {
  return PayloadReader(payload).boolean();
}

// DisplayBlocked (150): whether the console shows what may not be streamed.
inline MessageBuilder build_display_blocked(bool blocked) {
  MessageBuilder m(msg_type(Msg::DisplayBlocked), 16, MessageBuilder::Wipe::kNo);
  m.boolean(blocked);
  return m;
}
inline std::optional<bool> read_display_blocked(std::span<const std::uint8_t> payload) {
  PayloadReader r(payload);
  const bool blocked = r.boolean();
  if (!r.ok()) return std::nullopt;
  return blocked;
}

// The messages that are one string: KeyboardText (47), LoginPin (43),
// LinkProgress (121), ConsoleNickname (149), KeyboardOpen (153) and
// KeyboardTextChanged (154). Wiped, since a PIN is one of them.
inline MessageBuilder build_text_message(Msg type, std::string_view text) {
  MessageBuilder m(msg_type(type), 32 + text.size());
  m.string(text);
  return m;
}
inline std::optional<std::string> read_text_message(std::span<const std::uint8_t> payload) {
  PayloadReader r(payload);
  std::string text = r.string();
  if (!r.ok()) return std::nullopt;
  return text;
}

}  // namespace ostrel
