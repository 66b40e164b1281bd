/*
 * Builds and reads the fixed 88-byte probe datagrams, and keeps the candidate list that grows with
 * unknown senders. Requests and responses share one layout: the type at byte 0, three zero bytes,
 * the sender's hashed id at 4 and the receiver's at 36, the sender's and receiver's sids
 * big-endian at 68 and 70, and the request id at 75. A response adds the masked address at 80 and
 * the masked port at 84. probe_parse reverses both builders, and every byte that no builder writes
 * stays zero.
 */
#include "remote/probe_packet.h"

#include <algorithm>

#include "byte_order.h"

namespace quorin {

std::array<std::uint8_t, kProbeSize> probe_request(const HashedId& local_id, const HashedId& peer_id,
                                                   std::uint16_t local_sid, std::uint16_t peer_sid,
                                                   const ProbeRequestId& request_id) {
  std::array<std::uint8_t, kProbeSize> p{};
  p[0] = kProbeRequest;
  std::copy(local_id.begin(), local_id.end(), p.begin() + 4);
  std::copy(peer_id.begin(), peer_id.end(), p.begin() + 36);
  store_be16(&p[68], local_sid);
  store_be16(&p[70], peer_sid);
  std::copy(request_id.begin(), request_id.end(), p.begin() + 75);
  return p;
}

std::array<std::uint8_t, kProbeSize> probe_response(const ProbePacket& request, const HashedId& local_id,
                                                    std::uint16_t local_sid, std::uint32_t requester_addr,
                                                    std::uint16_t requester_port) {
  std::array<std::uint8_t, kProbeSize> p{};
  p[0] = kProbeResponse;
  std::copy(local_id.begin(), local_id.end(), p.begin() + 4);
  // The requester becomes the receiver, so its id, its sid and its request id are copied from the
  // parsed request, which lets the requester match the answer.
  std::copy(request.sender_id.begin(), request.sender_id.end(), p.begin() + 36);
  store_be16(&p[68], local_sid);
  store_be16(&p[70], request.sender_sid);
  std::copy(request.request_id.begin(), request.request_id.end(), p.begin() + 75);
  // The seen address is masked with both sids so that routers rewriting
  // addresses inside payloads leave it alone.
  const std::uint32_t mask = (static_cast<std::uint32_t>(local_sid) << 16) | request.sender_sid;
  store_be32(&p[80], requester_addr ^ mask);
  store_be16(&p[84], static_cast<std::uint16_t>(requester_port ^ local_sid));
  return p;
}

std::optional<ProbePacket> probe_parse(std::span<const std::uint8_t> packet) {
  if (packet.size() != kProbeSize) return std::nullopt;
  // Bytes 1 to 3 must be zero; anything else is not treated as a probe.
  if ((packet[0] != kProbeRequest && packet[0] != kProbeResponse) || packet[1] || packet[2] || packet[3])
    return std::nullopt;
  ProbePacket out;
  out.type = packet[0];
  std::copy_n(packet.begin() + 4, out.sender_id.size(), out.sender_id.begin());
  std::copy_n(packet.begin() + 36, out.receiver_id.size(), out.receiver_id.begin());
  out.sender_sid = load_be16(&packet[68]);
  out.receiver_sid = load_be16(&packet[70]);
  std::copy_n(packet.begin() + 75, out.request_id.size(), out.request_id.begin());
  if (out.type == kProbeResponse) {
    // In a response the sender sid is the responder's local_sid and the receiver sid is the
    // requester's, so this rebuilds the mask that probe_response used, and the XOR undoes it.
    const std::uint32_t mask = (static_cast<std::uint32_t>(out.sender_sid) << 16) | out.receiver_sid;
    const std::uint32_t raw =
        (static_cast<std::uint32_t>(packet[80]) << 24) | (packet[81] << 16) | (packet[82] << 8) | packet[83];
    out.seen_addr = raw ^ mask;
    out.seen_port = static_cast<std::uint16_t>(load_be16(&packet[84]) ^ out.sender_sid);
  }
  return out;
}

std::optional<std::size_t> CandidateList::find_or_derive(const std::string& addr, std::uint16_t port,
                                                         const QuorinLog* log) {
  // A sender already in the list, original or derived, gets its existing index back, so repeated
  // packets from one address never add a duplicate.
  for (std::size_t i = 0; i < candidates_.size(); ++i)
    if (candidates_[i].addr == addr && candidates_[i].port == port) return i;
  // Only derived entries count toward the limit; the candidates passed to the constructor do not.
  if (derived_ >= kMaxDerivedCandidates) return std::nullopt;
  QUORIN_LOGI(log, "check_candidates: Received new candidate at %s:%d", addr.c_str(), static_cast<int>(port));
  Candidate c;
  c.type = CandidateType::DERIVED;
  c.addr = addr;
  // Any colon in the text address marks it as IPv6.
  c.family = addr.find(':') != std::string::npos ? 6 : 4;
  c.port = port;
  candidates_.push_back(std::move(c));
  ++derived_;
  return candidates_.size() - 1;
}

}  // namespace quorin
