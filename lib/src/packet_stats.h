// Packet statistics of one stream connection: units counted per completed
// video frame and audio sequence numbers seen, read (and reset) every 200 ms
// by congestion control and by the engine for its own reports.
//
// Thread-safe: every call takes the statistics' own mutex.
#pragma once

#include <cstdint>
#include <mutex>

namespace quorin {

struct QuorinPacketStats {
  std::mutex mutex;
  std::uint64_t gen_received = 0;
  std::uint64_t gen_lost = 0;
  std::uint16_t seq_min = 0;
  std::uint16_t seq_max = 0;
  std::uint64_t seq_received = 0;
};

void packet_stats_init(QuorinPacketStats* stats);
void packet_stats_reset(QuorinPacketStats* stats);
void packet_stats_push_generation(QuorinPacketStats* stats, std::uint64_t received, std::uint64_t lost);
void packet_stats_push_seq(QuorinPacketStats* stats, std::uint16_t seq);
// received = units + sequence numbers seen; lost = units lost + sequence
// numbers skipped (never negative). With `reset` the counters start over.
void packet_stats_get(QuorinPacketStats* stats, bool reset, std::uint64_t* out_received, std::uint64_t* out_lost);

}  // namespace quorin
