/*
 * Builds the 20-byte STUN Binding Request and reads the mapped address out of a Binding Response.
 * The request is a header only: the type, a zero body length, the magic cookie and the caller's
 * 12-byte transaction id. The parser checks the header against that same id. It then walks the
 * attributes in 4-byte-aligned steps and returns the first MAPPED-ADDRESS or XOR-MAPPED-ADDRESS,
 * unmasking the XOR form. stun_answer_usable then decides whether that address may stand for the
 * public one.
 */
#include "remote/stun_message.h"

#include <algorithm>

#include "byte_order.h"
#include "platform/net_socket.h"
#include "remote/address_rules.h"

namespace quorin {

namespace {

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingResponse = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;

// Every rejection goes through here, so each one logs exactly one line and returns
// INVALID_RESPONSE.
QuorinError invalid(const QuorinLog* log, const char* what) {
  QUORIN_LOGE(log, "remote/stun.h: Received STUN response %s", what);
  return QUORIN_ERR_INVALID_RESPONSE;
}

}  // namespace

std::array<std::uint8_t, kStunHeaderSize> stun_binding_request(const StunTransactionId& id) {
  std::array<std::uint8_t, kStunHeaderSize> req{};
  store_be16(&req[0], kBindingRequest);
  store_be16(&req[2], 0);
  store_be32(&req[4], kStunMagicCookie);
  std::copy(id.begin(), id.end(), req.begin() + 8);
  return req;
}

QuorinError stun_parse_response(std::span<const std::uint8_t> r, const StunTransactionId& id, StunMapped& out,
                                const QuorinLog* log) {
  if (r.size() < kStunHeaderSize) return invalid(log, "that is too short");
  if (load_be16(&r[0]) != kBindingResponse) return invalid(log, "of wrong type");
  // The length field counts only the body after the header; a 32-byte answer must say 12, and
  // trailing bytes or a truncated body both fail.
  if (load_be16(&r[2]) + kStunHeaderSize != r.size()) return invalid(log, "with invalid length");
  if (load_be32(&r[4]) != kStunMagicCookie) return invalid(log, "with invalid magic cookie");
  if (!std::equal(id.begin(), id.end(), r.begin() + 8)) return invalid(log, "with invalid transaction id");

  std::size_t at = kStunHeaderSize;
  // Each attribute starts with a 2-byte type and a 2-byte length; fewer than 4 bytes left ends the
  // walk.
  while (r.size() - at >= 4) {
    const std::uint16_t type = load_be16(&r[at]);
    const std::size_t length = load_be16(&r[at + 2]);
    const std::size_t value = at + 4;
    // The comparison is made against the space remaining after the attribute header, so no
    // addition can overflow.
    if (length > r.size() - value) return invalid(log, "with an attribute past its end");
    if (type == kMappedAddress || type == kXorMappedAddress) {
      // Only the XOR form is masked; a plain MAPPED-ADDRESS (from servers
      // that predate the XOR form) is taken as it stands.
      const bool masked = type == kXorMappedAddress;
      // The port is masked with the top half of the cookie, 0x2112; a wire port of 0x3113 yields
      // 0x1001, which is 4097.
      const std::uint16_t port_mask = masked ? static_cast<std::uint16_t>(kStunMagicCookie >> 16) : 0;
      // An attribute too short to hold a family byte gets family 0 and so falls through to the
      // malformed case.
      const std::uint8_t family = length >= 2 ? r[value + 1] : 0;
      if (family == 1 && length == 8) {
        out = {};
        out.port = static_cast<std::uint16_t>(load_be16(&r[value + 2]) ^ port_mask);
        // The IPv4 address is masked with the whole cookie.
        out.ipv4 = load_be32(&r[value + 4]) ^ (masked ? kStunMagicCookie : 0);
        platform::SockAddr a;
        store_be32(a.addr.data(), out.ipv4);
        out.addr = platform::format_address(a);
        return QUORIN_ERR_SUCCESS;
      }
      if (family == 2 && length == 20) {
        platform::SockAddr a;
        a.family = platform::AddrFamily::kIPv6;
        // The IPv6 mask is the cookie followed by the transaction id, 16 bytes in all; the plain
        // form keeps the mask at zero.
        std::array<std::uint8_t, 16> mask{};
        if (masked) {
          store_be32(mask.data(), kStunMagicCookie);
          std::copy(id.begin(), id.end(), mask.begin() + 4);
        }
        for (std::size_t i = 0; i < 16; ++i) a.addr[i] = r[value + 4 + i] ^ mask[i];
        out = {};
        out.ipv6 = true;
        out.port = static_cast<std::uint16_t>(load_be16(&r[value + 2]) ^ port_mask);
        out.addr = platform::format_address(a);
        return QUORIN_ERR_SUCCESS;
      }
      // An address attribute with an unknown family or the wrong length fails the whole answer;
      // later attributes are not tried.
      return invalid(log, "with a malformed address attribute");
    }
    // Values are padded to a multiple of 4 bytes, so a length of 5 advances 8 bytes past the value
    // start.
    at = value + ((length + 3) & ~std::size_t{3});
    // Padding on the last attribute may run past the end; at exactly the end, the loop test stops
    // the walk instead.
    if (at > r.size()) break;
  }
  return invalid(log, "without an address");
}

bool stun_answer_usable(const StunMapped& answer, const char* server, int port, const QuorinLog* log) {
  // IPv6 answers are accepted as they are; only IPv4 answers are checked against
  // stun_address_is_public.
  if (answer.ipv6 || stun_address_is_public(answer.ipv4)) return true;
  QUORIN_LOGW(log,
              "remote/stun.h: STUN server %s:%d answered with a private address (%s), not this network's internet "
              "address: skipped",
              server, port, answer.addr.c_str());
  return false;
}

}  // namespace quorin
