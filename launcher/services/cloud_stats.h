// The agent relays the console's stream statistics (message 151) as the
// console measured them; cloud play adds its own leg, WebRTC from the agent to
// us, so the quality advisor sees the worse of the two losses and the longer
// round trip. The same round trip sets how long a video gap may wait for a
// resent packet.
//
// Pure: the caller keeps the counters at the previous merge and the wait.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvane {

struct CloudStatsInput {
  std::uint64_t received = 0;  // our RTP video counters now
  std::uint64_t lost = 0;
  std::uint64_t previous_received = 0;  // the same counters at the previous merge
  std::uint64_t previous_lost = 0;
  std::optional<double> rtt_ms;      // the peer connection's round trip, when it has one
  std::uint32_t nack_wait_ms = 120;  // the wait in force
};

struct CloudStatsMerge {
  std::vector<std::uint8_t> payload;  // the 151 payload to queue
  std::uint32_t nack_wait_ms = 120;   // the wait from now on
};

// `payload` is a relayed 151 payload of at least 20 bytes (u64 received,
// u64 lost, u32 round trip in microseconds, then fields kept as they are).
// After the call the caller stores `received` and `lost` as the previous ones.
CloudStatsMerge MergeCloudStats(std::span<const std::uint8_t> payload, const CloudStatsInput& local);

// 2R + 30 ms, kept between 120 and 250 ms.
std::uint32_t NackWaitFromRtt(double rtt_ms);

}  // namespace corvane
