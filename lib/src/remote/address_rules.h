// Which addresses count as private. STUN and ACCEPT ask different questions
// and so use different lists: a STUN answer must be this network's internet
// address, while ACCEPT only asks whether a peer is on a home network.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorin {

// An IPv4 address (host order) a STUN server may report as ours: not 0/8,
// 10/8, 127/8, 100.64/10, 169.254/16, 172.16/12 or 192.168/16.
bool stun_address_is_public(std::uint32_t addr);
// For ACCEPT: text beginning "10.", "192.168.", "172.16." to "172.31.", or
// an IPv6 address beginning "fc" or "fd".
bool accept_address_is_private(std::string_view addr);

}  // namespace quorin
