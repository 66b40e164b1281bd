/*
 * Reads the sequence number, SSRC and marker bit from a raw RTP packet once it passes a length and
 * version-2 check. Expands negative-acknowledgement pairs into sequence numbers. Keeps sent
 * packets in slots indexed by sequence modulo the slot count.
 */
#include "rtp_history.h"

namespace agent_sim {

namespace {

constexpr std::size_t kRtpHeader = 12;

bool IsRtp(std::span<const std::uint8_t> p) {
  return p.size() >= kRtpHeader && (p[0] >> 6) == 2;
}

}  // namespace

std::optional<std::uint16_t> RtpSequence(std::span<const std::uint8_t> p) {
  if (!IsRtp(p)) return std::nullopt;
  return static_cast<std::uint16_t>(p[2] << 8 | p[3]);
}

std::optional<std::uint32_t> RtpSsrc(std::span<const std::uint8_t> p) {
  if (!IsRtp(p)) return std::nullopt;
  return static_cast<std::uint32_t>(p[8]) << 24 | static_cast<std::uint32_t>(p[9]) << 16 |
         static_cast<std::uint32_t>(p[10]) << 8 | p[11];
}

bool RtpMarker(std::span<const std::uint8_t> p) {
  return IsRtp(p) && (p[1] & 0x80) != 0;
}

std::vector<std::uint16_t> NackedSequences(std::span<const std::uint8_t> fci) {
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i + 4 <= fci.size(); i += 4) {
    const auto pid = static_cast<std::uint16_t>(fci[i] << 8 | fci[i + 1]);
    const unsigned blp = static_cast<unsigned>(fci[i + 2] << 8 | fci[i + 3]);
    out.push_back(pid);
    // Example: PID 100 with BLP 0x0005 (bits 0 and 2 set) yields 100, 101 and 103. The uint16 cast
    // wraps sequences past 65535 back to 0.
    for (unsigned bit = 0; bit < 16; bit++)
      if (blp & (1u << bit)) out.push_back(static_cast<std::uint16_t>(pid + bit + 1));
  }
  return out;
}

void RtpHistory::Add(std::vector<std::uint8_t> packet) {
  const auto seq = RtpSequence(packet);
  if (!seq || slots_.empty()) return;
  slots_[*seq % slots_.size()] = std::move(packet);
}

const std::vector<std::uint8_t>* RtpHistory::Find(std::uint16_t sequence) const {
  if (slots_.empty()) return nullptr;
  const auto& slot = slots_[sequence % slots_.size()];
  // A slot holds whichever packet last mapped to it, so the stored sequence must match the one
  // asked for; with 1024 slots, sequences 5 and 1029 share a slot.
  const auto seq = RtpSequence(slot);
  return seq && *seq == sequence ? &slot : nullptr;
}

}  // namespace agent_sim
