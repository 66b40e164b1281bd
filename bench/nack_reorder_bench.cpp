// NackReorder over a simulated lossy link, on a simulated clock: a sender of
// RTP video (60 frames a second, 1200-byte packets, each frame's packets sent
// 100 us apart), random loss on both directions, a fixed one-way delay, and a
// sender that resends what each negative acknowledgement asks for. Prints,
// per bitrate and loss: the share of lost packets recovered, the delay the
// reorder buffer adds (release time - arrival time of each packet) at p50 and
// p99, packets and frames given up, and the CPU time per packet.
//
//   nack_reorder_bench [seconds=60] [delay_ms=20]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <queue>
#include <random>
#include <vector>

#include "nack_reorder.h"

using namespace corvane;

namespace {

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kUs = 1'000;
constexpr std::size_t kPacketBytes = 1200;
constexpr std::uint32_t kSsrc = 0x5EED0001;

struct Event {
  std::uint64_t at_ns;
  std::uint64_t order;  // ties keep their sending order
  bool to_receiver;     // media to the receiver, else RTCP to the sender
  std::vector<std::uint8_t> bytes;
  bool operator>(const Event& o) const { return at_ns != o.at_ns ? at_ns > o.at_ns : order > o.order; }
};

std::vector<std::uint8_t> MakeRtp(std::uint16_t seq, std::uint32_t timestamp, bool marker) {
  std::vector<std::uint8_t> p(kPacketBytes, 0);
  p[0] = 0x80;
  p[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | 96);
  p[2] = static_cast<std::uint8_t>(seq >> 8);
  p[3] = static_cast<std::uint8_t>(seq);
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<std::uint8_t>(kSsrc >> (24 - 8 * i));
  return p;
}

// The sender's reading of a generic NACK (RTPFB, FMT 1): the sequence numbers
// it asks for.
std::vector<std::uint16_t> ParseNack(const std::vector<std::uint8_t>& b) {
  std::vector<std::uint16_t> seqs;
  if (b.size() < 12 || (b[0] & 0x1F) != 1 || b[1] != 205) return seqs;
  const std::size_t words = ((std::size_t{b[2]} << 8) | b[3]) + 1;
  const std::size_t end = std::min(b.size(), words * 4);
  for (std::size_t at = 12; at + 4 <= end; at += 4) {
    const std::uint16_t pid = static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
    const std::uint16_t blp = static_cast<std::uint16_t>((b[at + 2] << 8) | b[at + 3]);
    seqs.push_back(pid);
    for (int bit = 0; bit < 16; ++bit) {
      if (blp & (1u << bit)) seqs.push_back(static_cast<std::uint16_t>(pid + bit + 1));
    }
  }
  return seqs;
}

std::uint64_t Percentile(std::vector<std::uint64_t>& v, double p) {
  if (v.empty()) return 0;
  const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

struct Figures {
  std::uint64_t sent = 0, dropped_first = 0, resent = 0, nacks = 0;
  std::uint64_t recovered = 0, lost = 0, lost_frames = 0, released = 0;
  std::uint64_t p50_ns = 0, p99_ns = 0, max_ns = 0;
  std::size_t max_pending = 0;
  std::uint64_t held_at_end = 0;
  double cpu_ns_per_packet = 0;
};

Figures Run(double kbps, double loss, std::uint64_t one_way_ns, double seconds, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::bernoulli_distribution drop(loss);
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
  std::uint64_t order = 0;
  auto send = [&](std::uint64_t now, bool to_receiver, std::vector<std::uint8_t> bytes) {
    if (drop(rng)) return false;
    events.push(Event{now + one_way_ns, order++, to_receiver, std::move(bytes)});
    return true;
  };

  Figures f;
  NackCounters counters;
  std::uint64_t now = 0;
  NackReorder reorder(counters, [&](std::vector<std::uint8_t> rtcp) {
    ++f.nacks;
    send(now, false, std::move(rtcp));
  });

  // What the sender still has, by sequence number, to answer NACKs from.
  std::vector<std::vector<std::uint8_t>> history(65536);
  std::vector<std::uint64_t> arrival(65536, 0);  // receiver's arrival time of the copy it holds
  std::vector<std::uint64_t> delays;

  const std::uint64_t frame_ns = 1'000'000'000 / 60;
  const std::size_t per_frame =
      std::max<std::size_t>(1, static_cast<std::size_t>(kbps * 1000.0 / 8.0 / 60.0 / kPacketBytes + 0.5));
  const std::uint64_t frames = static_cast<std::uint64_t>(seconds * 60.0);
  std::uint16_t seq = 0;
  std::chrono::nanoseconds cpu{0};

  std::uint64_t next_frame_at = 0;
  std::uint64_t frame = 0;
  while (frame < frames || !events.empty()) {
    const bool frame_due = frame < frames && (events.empty() || next_frame_at <= events.top().at_ns);
    if (frame_due) {
      now = next_frame_at;
      for (std::size_t i = 0; i < per_frame; ++i) {
        std::vector<std::uint8_t> p = MakeRtp(seq, static_cast<std::uint32_t>(frame * 1500), i + 1 == per_frame);
        history[seq] = p;
        ++f.sent;
        if (!send(now + i * 100 * kUs, true, std::move(p))) ++f.dropped_first;
        ++seq;
      }
      ++frame;
      next_frame_at += frame_ns;
      continue;
    }
    Event e = events.top();
    events.pop();
    now = e.at_ns;
    if (!e.to_receiver) {
      for (std::uint16_t s : ParseNack(e.bytes)) {
        if (history[s].empty()) continue;
        ++f.resent;
        send(now, true, history[s]);
      }
      continue;
    }
    const std::uint16_t s = static_cast<std::uint16_t>((e.bytes[2] << 8) | e.bytes[3]);
    arrival[s] = now;
    std::vector<RtpMessage> batch;
    batch.push_back(RtpMessage{std::move(e.bytes), false});
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<RtpMessage> out = reorder.Incoming(std::move(batch), now);
    cpu += std::chrono::steady_clock::now() - t0;
    for (const RtpMessage& m : out) {
      const std::uint16_t r = static_cast<std::uint16_t>((m.bytes[2] << 8) | m.bytes[3]);
      delays.push_back(now - arrival[r]);
      ++f.released;
    }
    f.max_pending = std::max(f.max_pending, static_cast<std::size_t>(counters.received.load() - f.released));
  }

  // Packets still waiting behind a gap when the stream stopped: a queue that
  // grows without bound shows here, and its gaps were never asked for.
  f.held_at_end = counters.received - f.released;
  f.recovered = counters.recovered;
  f.lost = counters.lost;
  f.lost_frames = counters.lost_frames;
  f.p50_ns = Percentile(delays, 0.50);
  f.p99_ns = Percentile(delays, 0.99);
  f.max_ns = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());
  f.cpu_ns_per_packet =
      f.released ? static_cast<double>(cpu.count()) / static_cast<double>(counters.received.load()) : 0.0;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const std::uint64_t delay_ns = static_cast<std::uint64_t>((argc > 2 ? std::atof(argv[2]) : 20.0) * kMs);
  std::printf("NackReorder, simulated link: %.0f s of 60 fps video per row, %.0f ms each way, loss both ways,\n",
              seconds, static_cast<double>(delay_ns) / kMs);
  std::printf("NACK wait 120 ms (2 x RTT + 30, at its floor), one packet per incoming batch.\n\n");
  std::printf("%8s %6s %8s %9s %9s %7s %10s %8s %8s %8s %8s %11s %7s\n", "Mbit/s", "loss", "pkt/s", "lost 1st",
              "recovered", "share", "given up", "frames", "p50 ms", "p99 ms", "max held", "held at end", "ns/pkt");
  for (double mbps : {3.0, 10.0, 20.0}) {
    for (double loss : {0.01, 0.05}) {
      const Figures f = Run(mbps * 1000.0, loss, delay_ns, seconds, 23);
      std::printf(
          "%8.0f %5.0f%% %8.0f %9llu %9llu %6.1f%% %10llu %8llu %8.1f %8.1f %8zu %11llu %7.0f\n", mbps, loss * 100,
          static_cast<double>(f.sent) / seconds, static_cast<unsigned long long>(f.dropped_first),
          static_cast<unsigned long long>(f.recovered),
          f.dropped_first ? 100.0 * static_cast<double>(f.recovered) / static_cast<double>(f.dropped_first) : 0.0,
          static_cast<unsigned long long>(f.lost), static_cast<unsigned long long>(f.lost_frames),
          static_cast<double>(f.p50_ns) / kMs, static_cast<double>(f.p99_ns) / kMs, f.max_pending,
          static_cast<unsigned long long>(f.held_at_end), f.cpu_ns_per_packet);
    }
  }
  return 0;
}
