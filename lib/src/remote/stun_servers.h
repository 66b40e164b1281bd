// The STUN servers a session asks, in order: the downloaded list, then the
// configured built-in list with its first entry first and the rest shuffled
// so that each of them moves. Host names come from configuration only.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {

struct StunServer {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const StunServer&) const = default;
};

inline constexpr std::size_t kStunListMax = 10;

// A downloaded list: lines of "host:port" (IPv4) or "[address]:port"
// (IPv6). Lines that are neither are passed over; at most ten are kept.
std::vector<StunServer> parse_stun_list(std::string_view text, bool ipv6);

// Draws a number below `bound`.
using RandomBelow = std::function<std::uint32_t(std::uint32_t bound)>;

std::vector<StunServer> stun_server_order(const std::vector<StunServer>& downloaded, std::vector<StunServer> builtin,
                                          const RandomBelow& random_below);

}  // namespace quorin
