/*
 * Counts one connection's packets under the struct's mutex. Received and lost units pushed by
 * generation are summed directly. For sequence numbers, every arrival is counted and the highest
 * number is tracked, so loss is derived from the span covered since the last reset.
 * packet_stats_get reports both sums and can start a new window.
 */
#include "packet_stats.h"

namespace quorin {

namespace {

// The caller must hold the mutex. The new window starts at the last highest number, so its span
// counts only numbers seen after this point.
void reset_locked(QuorinPacketStats* stats) {
  stats->gen_received = 0;
  stats->gen_lost = 0;
  stats->seq_min = stats->seq_max;
  stats->seq_received = 0;
}

}  // namespace

void packet_stats_init(QuorinPacketStats* stats) {
  std::lock_guard lock(stats->mutex);
  stats->gen_received = 0;
  stats->gen_lost = 0;
  stats->seq_min = 0;
  stats->seq_max = 0;
  stats->seq_received = 0;
}

void packet_stats_reset(QuorinPacketStats* stats) {
  std::lock_guard lock(stats->mutex);
  reset_locked(stats);
}

void packet_stats_push_generation(QuorinPacketStats* stats, std::uint64_t received, std::uint64_t lost) {
  std::lock_guard lock(stats->mutex);
  stats->gen_received += received;
  stats->gen_lost += lost;
}

void packet_stats_push_seq(QuorinPacketStats* stats, std::uint16_t seq) {
  std::lock_guard lock(stats->mutex);
  stats->seq_received++;
  // Wrap-aware comparison: seq becomes the maximum only when it is 1 to 0x7fff ahead modulo 65536.
  // With max 65530 and seq 3 the difference is 9, so 3 becomes the new maximum. Equal or older
  // numbers only raise the count.
  if (static_cast<std::uint16_t>(seq - stats->seq_max) != 0 &&
      static_cast<std::uint16_t>(seq - stats->seq_max) < 0x8000)
    stats->seq_max = seq;
}

void packet_stats_get(QuorinPacketStats* stats, bool reset, std::uint64_t* out_received, std::uint64_t* out_lost) {
  std::lock_guard lock(stats->mutex);
  *out_received = stats->gen_received + stats->seq_received;
  // The span wraps modulo 65536. Min 65530 and max 4 give a span of 10; with 8 received that
  // reports 2 lost.
  const std::uint64_t seq_span = static_cast<std::uint16_t>(stats->seq_max - stats->seq_min);
  // Duplicates count as received without widening the span; they must not
  // turn into a negative loss.
  const std::uint64_t seq_lost = seq_span > stats->seq_received ? seq_span - stats->seq_received : 0;
  *out_lost = stats->gen_lost + seq_lost;
  if (reset) reset_locked(stats);
}

}  // namespace quorin
