// STUN Binding Requests and the checks of their answers, as bytes: the
// socket, the server list and the waiting live elsewhere. Pure functions;
// thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "quorin/error.h"
#include "quorin/log.h"

namespace quorin {

inline constexpr std::size_t kStunHeaderSize = 20;
inline constexpr std::size_t kStunMaxResponse = 256;
inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;

using StunTransactionId = std::array<std::uint8_t, 12>;

struct StunMapped {
  bool ipv6 = false;
  std::uint32_t ipv4 = 0;  // host order, IPv4 only
  std::string addr;        // text form
  std::uint16_t port = 0;
};

std::array<std::uint8_t, kStunHeaderSize> stun_binding_request(const StunTransactionId& id);

// Checks an answer to the request with transaction `id` and reads the
// address it reports. INVALID_RESPONSE (after its log line) when the answer
// is malformed or reports no address.
QuorinError stun_parse_response(std::span<const std::uint8_t> response, const StunTransactionId& id, StunMapped& out,
                                const QuorinLog* log);

// True when the answer may stand for this network's internet address; a
// private IPv4 answer is logged against the server and skipped.
bool stun_answer_usable(const StunMapped& answer, const char* server, int port, const QuorinLog* log);

}  // namespace quorin
