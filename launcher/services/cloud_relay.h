// The cloud bridge's message shapes on the media side: the agent's data
// channel messages (a 16-bit little-endian engine message type, then its
// payload), and the video, audio and feedback messages made from the
// WebRTC tracks.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine_host.h"

namespace corvane {

// A data channel message from the agent as an engine message; nothing when
// it is shorter than its type.
std::optional<EngineMessage> RelayedMessage(std::span<const std::uint8_t> data);

// One framed engine message from the launcher as a data channel message;
// nothing when the frame is shorter than its header.
std::optional<std::vector<std::uint8_t>> ChannelMessage(std::span<const std::uint8_t> frame);

// The session-state message "ended" (140, kind 3), which only the first
// terminal state of a run may carry to the main loop.
bool IsEndedState(const EngineMessage& message);

// VideoFrame (141): the steady clock in microseconds, the frames given up
// before this one, never recovered, then the access unit.
EngineMessage VideoFrameMessage(std::uint64_t now_us, std::int32_t lost_frames, std::span<const std::uint8_t> unit);
// AudioFormat (142) for 48 kHz stereo, and AudioSamples (143).
EngineMessage AudioFormatMessage();
EngineMessage AudioSamplesMessage(std::span<const std::int16_t> interleaved);

// An RTCP picture-loss indication (RFC 4585) for the video's SSRC, from
// the same sender SSRC as the negative acknowledgements.
std::vector<std::uint8_t> PictureLossIndication(std::uint32_t media_ssrc);

}  // namespace corvane
