// The agent's memory of the video RTP packets it sent, so that a negative
// acknowledgement from the launcher is answered with the very packet it
// lost (same SSRC and sequence number: the launcher repairs the stream in
// place and negotiates no retransmission payload type). No sockets or
// threads here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace agent_sim {

// Fields of an RTP packet; nothing when it is too short or not version 2.
std::optional<std::uint16_t> RtpSequence(std::span<const std::uint8_t> packet);
std::optional<std::uint32_t> RtpSsrc(std::span<const std::uint8_t> packet);
bool RtpMarker(std::span<const std::uint8_t> packet);

// The sequence numbers a generic negative acknowledgement's feedback
// control information asks for: per (PID, BLP) pair the PID, then PID + i + 1
// for every set bit i of the BLP. A trailing partial pair is ignored.
std::vector<std::uint16_t> NackedSequences(std::span<const std::uint8_t> fci);

// The last `capacity` packets by sequence number (capacity divides 65536).
class RtpHistory {
 public:
  explicit RtpHistory(std::size_t capacity = 1024) : slots_(capacity) {}
  void Add(std::vector<std::uint8_t> packet);
  // The packet sent with this sequence number, unless it has been overwritten.
  const std::vector<std::uint8_t>* Find(std::uint16_t sequence) const;

 private:
  std::vector<std::vector<std::uint8_t>> slots_;
};

}  // namespace agent_sim
