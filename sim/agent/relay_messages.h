// The engine messages the agent relays to the launcher on the "relay" data
// channel, written here from their layouts (integers little-endian, strings a
// u32 byte count and the bytes): each message is its 16-bit type followed by
// its payload. Also the agent's standard-input commands that ask for one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace agent_sim {

// The type (little-endian) followed by the payload, as the data channel carries it.
std::vector<std::uint8_t> RelayMessage(std::uint16_t type, std::span<const std::uint8_t> payload);

// 140: u8 state (1 progress, 2 streaming, 3 ended), u8 failed, text, code.
std::vector<std::uint8_t> SessionStateMessage(std::uint8_t state, bool failed, const std::string& text,
                                              const std::string& code);

struct StreamStats {
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  std::uint32_t rtt_us = 0;
  std::uint64_t fec_failed = 0;
  std::uint64_t keyframe_requests = 0;
  std::uint32_t bitrate_kbps = 0;
};
// 151: u64 received, u64 lost, u32 round trip (µs), u64 frames error
// correction could not complete, u64 key-frame requests, u32 bit rate (kbit/s).
std::vector<std::uint8_t> StreamStatsMessage(const StreamStats& stats);

// One command line:
//   relay TYPE HEX                    any message, payload in hexadecimal
//   streaming                         140 streaming
//   ended FAILED CODE [TEXT...]       140 ended (FAILED 0 or 1)
//   stats RECEIVED LOST RTT_US        151 with these counts, the rest zero
// The message, or nothing when the line is none of these.
std::optional<std::vector<std::uint8_t>> RelayCommand(const std::string& line);

}  // namespace agent_sim
