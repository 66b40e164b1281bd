// The 88-byte probe packets exchanged on the punching sockets, and the
// bookkeeping of senders that were not among the console's candidates.
// Pure functions; thread-safe except where a class says otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorin/log.h"
#include "remote/candidate.h"

namespace quorin {

inline constexpr std::size_t kProbeSize = 88;
inline constexpr std::uint8_t kProbeRequest = 6;
inline constexpr std::uint8_t kProbeResponse = 7;
inline constexpr std::size_t kMaxDerivedCandidates = 3;

using HashedId = std::array<std::uint8_t, 20>;
using ProbeRequestId = std::array<std::uint8_t, 5>;

struct ProbePacket {
  std::uint8_t type = 0;  // 6 request, 7 response
  HashedId sender_id{};
  HashedId receiver_id{};
  std::uint16_t sender_sid = 0;
  std::uint16_t receiver_sid = 0;
  ProbeRequestId request_id{};
  // Responses only, already decoded: the requester's address (host order)
  // and port as the responder saw them.
  std::uint32_t seen_addr = 0;
  std::uint16_t seen_port = 0;
};

std::array<std::uint8_t, kProbeSize> probe_request(const HashedId& local_id, const HashedId& peer_id,
                                                   std::uint16_t local_sid, std::uint16_t peer_sid,
                                                   const ProbeRequestId& request_id);
// The answer to `request`, received from requester_addr (IPv4, host order)
// and requester_port.
std::array<std::uint8_t, kProbeSize> probe_response(const ProbePacket& request, const HashedId& local_id,
                                                    std::uint16_t local_sid, std::uint32_t requester_addr,
                                                    std::uint16_t requester_port);
// Only packets of exactly 88 bytes with a request or response marker are probes.
std::optional<ProbePacket> probe_parse(std::span<const std::uint8_t> packet);

// Senders that are no known candidate join the list as DERIVED candidates,
// at most three of them. Not thread-safe: one check owns it.
class CandidateList {
 public:
  explicit CandidateList(std::vector<Candidate> candidates) : candidates_(std::move(candidates)) {}
  // The index of the candidate at addr:port, adding a DERIVED one when there
  // is room; nullopt for an unknown sender beyond the limit.
  std::optional<std::size_t> find_or_derive(const std::string& addr, std::uint16_t port, const QuorinLog* log);
  const std::vector<Candidate>& candidates() const { return candidates_; }

 private:
  std::vector<Candidate> candidates_;
  std::size_t derived_ = 0;
};

}  // namespace quorin
