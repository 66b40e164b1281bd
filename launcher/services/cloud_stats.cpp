/*
 * Merges the console's relayed stream statistics with the local WebRTC leg. MergeCloudStats copies
 * the payload and reads its three leading fields. It compares the remote loss share with the local
 * loss since the previous merge, then overwrites the first 20 bytes with a received/lost pair
 * scaled to 10000 and the longer round trip. A usable local round trip also resets the NACK wait.
 * When the payload is too short, the copy and the unchanged wait come back.
 */
#include "cloud_stats.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ostrel/wire.h"

namespace corvane {
namespace {

// Lost over all packets, for example 90 received and 10 lost give 0.1; no packets at all count as
// no loss instead of dividing by zero.
double loss_share(std::uint64_t received, std::uint64_t lost) {
  if (received == 0 && lost == 0) return 0.0;
  return static_cast<double>(lost) / (static_cast<double>(received) + static_cast<double>(lost));
}

template <typename T>
void store_le(std::vector<std::uint8_t>& out, std::size_t at, T v) {
  // Copies v's bytes as the host stores them; getting past the reader check means the copied
  // payload holds the 20 bytes written here.
  std::memcpy(out.data() + at, &v, sizeof(v));
}

}  // namespace

std::uint32_t NackWaitFromRtt(double rtt_ms) {
  // Examples: 20 ms gives 70, raised to 120; 60 ms gives 150; 200 ms gives 430, cut to 250.
  return static_cast<std::uint32_t>(std::clamp(2.0 * rtt_ms + 30.0, 120.0, 250.0));
}

CloudStatsMerge MergeCloudStats(std::span<const std::uint8_t> payload, const CloudStatsInput& local) {
  CloudStatsMerge merged;
  merged.payload.assign(payload.begin(), payload.end());
  merged.nack_wait_ms = local.nack_wait_ms;

  ostrel::PayloadReader reader(payload);
  const std::uint64_t remote_received = reader.u64();
  const std::uint64_t remote_lost = reader.u64();
  const std::uint32_t remote_rtt_us = reader.u32();
  if (!reader.ok()) return merged;

  // Counters only grow between two resets, but a reset between merges must
  // not turn into a huge unsigned delta.
  const std::uint64_t d_received =
      local.received >= local.previous_received ? local.received - local.previous_received : 0;
  const std::uint64_t d_lost = local.lost >= local.previous_lost ? local.lost - local.previous_lost : 0;
  const double local_loss = loss_share(d_received, d_lost);
  const double remote_loss = loss_share(remote_received, remote_lost);

  std::uint32_t local_rtt_us = 0;
  if (local.rtt_ms && std::isfinite(*local.rtt_ms) && *local.rtt_ms >= 0) {
    merged.nack_wait_ms = NackWaitFromRtt(*local.rtt_ms);
    // Microseconds, rounded and capped at the u32 maximum; 35.4 ms becomes 35400.
    local_rtt_us = static_cast<std::uint32_t>(std::min(std::llround(*local.rtt_ms * 1000.0), 0xFFFFFFFFLL));
  }

  // The worse loss as parts of 10000, rounded and capped: a loss of 0.1 gives 1000.5, so 1000 lost
  // and 9000 received are written.
  const std::uint64_t l =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(remote_loss, local_loss) * 10000.0 + 0.5), 10000);
  store_le<std::uint64_t>(merged.payload, 0, 10000 - l);
  store_le<std::uint64_t>(merged.payload, 8, l);
  store_le<std::uint32_t>(merged.payload, 16, std::max(remote_rtt_us, local_rtt_us));
  return merged;
}

}  // namespace corvane
