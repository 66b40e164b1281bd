#include "nack_reorder.h"

#include <cstddef>
#include <utility>

namespace corvane {
namespace {

constexpr std::uint64_t kNackSpacingNs = 40'000'000;
constexpr int kMaxNacks = 3;
// A run this long is a restart of the agent's numbering or a stall far beyond
// any NACK wait: waiting on it would only freeze the picture.
constexpr std::uint64_t kJumpPackets = 2000;

std::uint16_t load_be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

void put_be16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put_be16(out, static_cast<std::uint16_t>(v >> 16));
  put_be16(out, static_cast<std::uint16_t>(v));
}

// RTCP shares the RTP port (rtcp-mux); its packet types 192-223 sit where an
// RTP packet keeps its marker bit and payload type.
bool is_rtp(const RtpMessage& m) {
  return !m.control && m.bytes.size() > 11 && (m.bytes[1] < 0xC0 || m.bytes[1] > 0xDF);
}

}  // namespace

NackReorder::NackReorder(NackCounters& counters, SendRtcp send) : counters_(counters), send_(std::move(send)) {}

std::vector<RtpMessage> NackReorder::Incoming(std::vector<RtpMessage> batch, std::uint64_t now_ns) {
  std::vector<RtpMessage> out;
  out.reserve(batch.size());
  for (RtpMessage& m : batch) {
    if (!is_rtp(m)) {
      out.push_back(std::move(m));
      continue;
    }
    Accept(std::move(m.bytes));
  }
  Release(now_ns, out);
  missing_.erase(missing_.begin(), missing_.lower_bound(next_expected_));
  SendNacks(now_ns);
  return out;
}

void NackReorder::Accept(std::vector<std::uint8_t> packet) {
  media_ssrc_ = load_be32(packet.data() + 8);
  const std::uint16_t seq = load_be16(packet.data() + 2);
  std::uint64_t ext = 0;
  if (!started_) {
    // One cycle up, so that a late packet from before the first one still
    // extends to a number above zero.
    ext = 0x10000 + seq;
    started_ = true;
    next_expected_ = ext;
    highest_ = ext;
  } else {
    int delta = int{seq} - int{static_cast<std::uint16_t>(highest_)};
    if (delta > 32768) delta -= 65536;
    if (delta < -32768) delta += 65536;
    ext = highest_ + static_cast<std::uint64_t>(static_cast<std::int64_t>(delta));
    if (ext > highest_) highest_ = ext;
  }
  if (ext < next_expected_) return;  // a duplicate, or a gap already given up
  if (missing_.erase(ext) != 0) counters_.recovered.fetch_add(1, std::memory_order_relaxed);
  counters_.received.fetch_add(1, std::memory_order_relaxed);
  pending_.insert_or_assign(ext, std::move(packet));
}

void NackReorder::Release(std::uint64_t now_ns, std::vector<RtpMessage>& out) {
  const std::uint64_t wait_ns = std::uint64_t{counters_.nack_wait_ms.load(std::memory_order_relaxed)} * 1'000'000;
  while (!pending_.empty()) {
    for (auto it = pending_.begin(); it != pending_.end() && it->first == next_expected_; it = pending_.erase(it)) {
      out.push_back(RtpMessage{std::move(it->second), false});
      ++next_expected_;
    }
    if (pending_.empty()) break;
    const std::uint64_t first = pending_.begin()->first;
    if (first - next_expected_ > kJumpPackets) {
      next_expected_ = first;
      missing_.clear();
      continue;
    }
    for (std::uint64_t n = next_expected_; n < first; ++n) missing_.try_emplace(n, Missing{now_ns, 0, 0});
    if (now_ns - missing_.at(next_expected_).first_noticed_ns < wait_ns) break;
    missing_.erase(missing_.lower_bound(next_expected_), missing_.lower_bound(first));
    counters_.lost.fetch_add(first - next_expected_, std::memory_order_relaxed);
    counters_.lost_frames.fetch_add(1, std::memory_order_relaxed);
    next_expected_ = first;
  }
}

void NackReorder::SendNacks(std::uint64_t now_ns) {
  // (PID, BLP) pairs in extended numbers; the wire keeps the low 16 bits.
  std::vector<std::pair<std::uint64_t, std::uint16_t>> pairs;
  for (auto& [seq, entry] : missing_) {
    if (entry.nacks >= kMaxNacks) continue;
    if (entry.nacks > 0 && now_ns - entry.last_nack_ns <= kNackSpacingNs) continue;
    entry.last_nack_ns = now_ns;
    ++entry.nacks;
    if (!pairs.empty() && seq - pairs.back().first <= 16) {
      pairs.back().second |= static_cast<std::uint16_t>(1u << (seq - pairs.back().first - 1));
    } else {
      pairs.emplace_back(seq, 0);
    }
  }
  if (pairs.empty() || !send_) return;

  std::vector<std::uint8_t> rtcp;
  rtcp.reserve(12 + pairs.size() * 4);
  rtcp.push_back(0x81);  // version 2, FMT 1: generic NACK
  rtcp.push_back(205);   // transport-layer feedback
  put_be16(rtcp, static_cast<std::uint16_t>(pairs.size() + 2));
  put_be32(rtcp, 1);  // sender SSRC: we send no media of our own
  put_be32(rtcp, media_ssrc_);
  for (const auto& [pid, blp] : pairs) {
    put_be16(rtcp, static_cast<std::uint16_t>(pid));
    put_be16(rtcp, blp);
  }
  send_(std::move(rtcp));
}

}  // namespace corvane
