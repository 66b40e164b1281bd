// The agent's RTP reaches the reorder buffer as it came off the wire: any
// length, any sequence numbers, RTCP muxed in. The input is cut into batches:
// one byte of clock advance in ms, one byte of count, then per message one
// byte holding the control mark (top bit) and the length, and that many
// bytes. Every NACK sent must keep its layout, and no more RTP may come out
// than went in.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cloud_stats.h"
#include "nack_reorder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::NackCounters counters;
  corvane::NackReorder reorder(counters, [](std::vector<std::uint8_t> rtcp) {
    const std::size_t pairs = (std::size_t{rtcp.at(2)} << 8 | rtcp.at(3)) - 2;
    if (rtcp[0] != 0x81 || rtcp[1] != 205 || pairs == 0 || rtcp.size() != 12 + 4 * pairs) __builtin_trap();
  });
  std::span<const std::uint8_t> in(data, size);
  std::uint64_t now = 0;
  std::uint64_t rtp_in = 0, rtp_out = 0;
  while (in.size() >= 2) {
    now += std::uint64_t{in[0]} * 1'000'000;
    std::size_t count = in[1];
    in = in.subspan(2);
    std::vector<corvane::RtpMessage> batch;
    std::size_t other = 0;
    for (; count > 0 && !in.empty(); --count) {
      const std::size_t n = std::min<std::size_t>(in[0] & 0x7F, in.size() - 1);
      corvane::RtpMessage m{{in.begin() + 1, in.begin() + 1 + static_cast<std::ptrdiff_t>(n)}, (in[0] & 0x80) != 0};
      in = in.subspan(1 + n);
      const bool rtp = !m.control && m.bytes.size() > 11 && (m.bytes[1] < 0xC0 || m.bytes[1] > 0xDF);
      rtp ? ++rtp_in : ++other;
      batch.push_back(std::move(m));
    }
    const auto out = reorder.Incoming(std::move(batch), now);
    if (out.size() < other) __builtin_trap();
    rtp_out += out.size() - other;
  }
  if (rtp_out > rtp_in || counters.received > rtp_in || counters.recovered > counters.received) __builtin_trap();

  // The relayed statistics, merged whatever their length.
  corvane::CloudStatsInput local;
  local.received = counters.received;
  local.lost = counters.lost;
  local.rtt_ms = size ? static_cast<double>(data[0]) : -1.0;
  const corvane::CloudStatsMerge merged = corvane::MergeCloudStats(std::span(data, size), local);
  if (merged.payload.size() != size || merged.nack_wait_ms < 120 || merged.nack_wait_ms > 250) __builtin_trap();
  return 0;
}
