// Hole-punching candidates and the connection request that carries them in
// OFFER and ACCEPT session messages, with their JSON both ways.
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorin/error.h"
#include "quorin/log.h"

struct json_object;

namespace quorin {

enum class CandidateType : std::uint32_t {
  STATIC = 0,
  LOCAL = 1,
  STUN = 2,
  DERIVED = 3,
};

inline constexpr std::size_t kCandidateAddrMax = 64;

struct Candidate {
  CandidateType type = CandidateType::STATIC;
  std::string addr;  // dotted IPv4 or IPv6 text, at most 64 characters
  std::uint8_t family = 0;
  std::string mapped_addr = "0.0.0.0";
  std::uint16_t port = 0;
  std::uint16_t mapped_port = 0;
};

struct ConnectionRequest {
  std::uint32_t sid = 0;
  std::uint32_t peer_sid = 0;  // 0 while the receiver's is unknown
  std::array<std::uint8_t, 16> skey{};
  std::uint8_t nat_type = 0;
  std::vector<Candidate> candidates;
  std::array<std::uint8_t, 6> default_route_mac{};
  std::array<std::uint8_t, 20> local_hashed_id{};
};

const char* candidate_type_name(CandidateType type);

// The request as it sits inside a session message's payload string: no
// spaces, every quote preceded by a backslash.
std::string connection_request_json(const ConnectionRequest& request, std::int64_t account_id);

// Reads the console's request from its parsed "connRequest" object.
QuorinError connection_request_from_json(json_object* obj, ConnectionRequest& out, const QuorinLog* log);
// The same from JSON text (unescaped).
QuorinError connection_request_parse(std::string_view text, ConnectionRequest& out, const QuorinLog* log);

// The OFFER's request: zero skey, natType 2, our hashed id and candidates.
ConnectionRequest make_offer_request(std::uint32_t sid, std::uint32_t peer_sid,
                                     const std::array<std::uint8_t, 20>& local_hashed_id,
                                     std::vector<Candidate> candidates);
// The ACCEPT's request: the selected console candidate with our own address
// on the path in its mapped fields.
ConnectionRequest make_accept_request(std::uint32_t sid, std::uint32_t peer_sid, const Candidate& selected,
                                      const Candidate& own_local, const Candidate& own_static);

enum HolepunchAction : int {
  HOLEPUNCH_OFFER = 1,
  HOLEPUNCH_RESULT = 4,
  HOLEPUNCH_ACCEPT = 8,
  HOLEPUNCH_TERMINATE = 16,
};

// A session message's text; conn_request is the escaped JSON of a request,
// or "{}" for an acknowledgement.
std::string holepunch_message_text(int action, int request_id, int error, std::string_view conn_request);

}  // namespace quorin
