/*
 * Both tests look only at an address's leading part: stun_address_is_public splits a host-order
 * IPv4 number into its top two octets, while accept_address_is_private compares prefixes of
 * address text without parsing the rest.
 */
#include "remote/address_rules.h"

namespace quorin {

bool stun_address_is_public(std::uint32_t addr) {
  const std::uint32_t a = addr >> 24;
  const std::uint32_t b = (addr >> 16) & 0xFF;
  if (a == 0 || a == 10 || a == 127) return false;
  // The mask keeps the top two bits of the second octet, so 64 to 127 match, which is 100.64/10.
  if (a == 100 && (b & 0xC0) == 64) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && (b & 0xF0) == 16) return false;
  if (a == 192 && b == 168) return false;
  return true;
}

bool accept_address_is_private(std::string_view addr) {
  if (addr.starts_with("10.") || addr.starts_with("192.168.")) return true;
  if (addr.starts_with("172.") && addr.size() >= 7 && addr[6] == '.') {
    const int second = (addr[4] - '0') * 10 + (addr[5] - '0');
    if (addr[4] >= '0' && addr[4] <= '9' && addr[5] >= '0' && addr[5] <= '9' && second >= 16 && second <= 31)
      return true;
  }
  // IPv6 unique-local addresses; only IPv6 text has a colon.
  if (addr.find(':') != std::string_view::npos &&
      (addr.starts_with("fc") || addr.starts_with("fd") || addr.starts_with("FC") || addr.starts_with("FD")))
    return true;
  return false;
}

}  // namespace quorin
