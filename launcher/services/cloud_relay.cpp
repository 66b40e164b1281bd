/*
 * Converts between wire bytes and engine messages. Data relayed by the agent carries a two-byte
 * little-endian type prefix and becomes an EngineMessage. Launcher frames lose their length field
 * before going onto the data channel. Video units and audio samples are wrapped as engine
 * messages, and keyframe requests become RTCP picture-loss packets.
 */
#include "cloud_relay.h"

#include <cstring>

#include "ostrel/media_messages.h"
#include "ostrel/wire.h"

namespace corvane {

namespace {

constexpr std::uint16_t kSessionState = 140;
constexpr std::uint8_t kEndedKind = 3;

EngineMessage FromBuilder(ostrel::MessageBuilder& m) {
  const std::span<const std::uint8_t> frame = m.finish();
  // The finished frame starts with the frame header; only the bytes after it are kept, and the
  // type travels separately.
  const auto payload = frame.subspan(ostrel::kFrameHeaderSize);
  return EngineMessage(m.type(), std::vector<std::uint8_t>(payload.begin(), payload.end()));
}

}  // namespace

std::optional<EngineMessage> RelayedMessage(std::span<const std::uint8_t> data) {
  if (data.size() < 2) return std::nullopt;
  // Low byte first: data {0x8C, 0x00, ...} gives type 140, and the remaining bytes are the
  // payload.
  const auto type = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
  return EngineMessage(type, std::vector<std::uint8_t>(data.begin() + 2, data.end()));
}

std::optional<std::vector<std::uint8_t>> ChannelMessage(std::span<const std::uint8_t> frame) {
  // Frames shorter than a header yield nothing rather than a truncated message.
  if (frame.size() < ostrel::kFrameHeaderSize) return std::nullopt;
  // The frame's type sits after its 32-bit length, already little-endian.
  std::vector<std::uint8_t> message(frame.begin() + 4, frame.end());
  return message;
}

bool IsEndedState(const EngineMessage& message) {
  // An empty payload never counts as ended.
  return message.type == kSessionState && !message.payload.empty() && message.payload[0] == kEndedKind;
}

EngineMessage VideoFrameMessage(std::uint64_t now_us, std::int32_t lost_frames, std::span<const std::uint8_t> unit) {
  ostrel::VideoFrame f;
  f.receive_time = now_us;
  f.frames_lost = lost_frames;
  f.recovered = false;
  f.bytes = unit;
  auto m = ostrel::build_video_frame(f);
  return FromBuilder(m);
}

EngineMessage AudioFormatMessage() {
  auto m = ostrel::build_audio_format({2, 48000});
  return FromBuilder(m);
}

EngineMessage AudioSamplesMessage(std::span<const std::int16_t> interleaved) {
  // Each sample becomes two bytes, low byte first, so -2 (0xFFFE) is written as FE FF.
  std::vector<std::uint8_t> bytes(interleaved.size() * 2);
  for (std::size_t i = 0; i < interleaved.size(); ++i) {
    const auto v = static_cast<std::uint16_t>(interleaved[i]);
    bytes[2 * i] = static_cast<std::uint8_t>(v & 0xff);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return EngineMessage(ostrel::msg_type(ostrel::Msg::AudioSamples), std::move(bytes));
}

// The media SSRC fills the last four bytes, high byte first: 0x01020304 becomes 01 02 03 04.
std::vector<std::uint8_t> PictureLossIndication(std::uint32_t media_ssrc) {
  // Version 2 with FMT 1, payload-specific feedback (206), two words after
  // the first; sender SSRC 1.
  return {0x81,
          206,
          0,
          2,
          0,
          0,
          0,
          1,
          static_cast<std::uint8_t>(media_ssrc >> 24),
          static_cast<std::uint8_t>(media_ssrc >> 16),
          static_cast<std::uint8_t>(media_ssrc >> 8),
          static_cast<std::uint8_t>(media_ssrc)};
}

}  // namespace corvane
