/*
 * Converts between SockAddr and sockaddr_in or sockaddr_in6, swapping the port's byte order and
 * copying the raw address bytes.
 */
#include "sockaddr_native.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace platform::native {

socklen_t to_native(const SockAddr& a, sockaddr_storage* out) {
  // Zeroing first leaves padding, flow info and unused storage bytes at zero.
  std::memset(out, 0, sizeof(*out));
  if (a.family == AddrFamily::kIPv4) {
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    in->sin_family = AF_INET;
    in->sin_port = htons(a.port);
    std::memcpy(&in->sin_addr, a.addr.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(a.port);
  in6->sin6_scope_id = a.scope_id;
  std::memcpy(&in6->sin6_addr, a.addr.data(), 16);
  return sizeof(sockaddr_in6);
}

bool from_native(const sockaddr* sa, socklen_t len, SockAddr* out) {
  // The length check keeps a short address from being read past its end.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    *out = {};
    out->family = AddrFamily::kIPv4;
    std::memcpy(out->addr.data(), &in->sin_addr, 4);
    out->port = ntohs(in->sin_port);
    return true;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    *out = {};
    out->family = AddrFamily::kIPv6;
    std::memcpy(out->addr.data(), &in6->sin6_addr, 16);
    out->port = ntohs(in6->sin6_port);
    out->scope_id = in6->sin6_scope_id;
    return true;
  }
  return false;
}

int native_family(AddrFamily f) {
  // Follows the same rule as to_native: anything not IPv4 maps to AF_INET6.
  return f == AddrFamily::kIPv4 ? AF_INET : AF_INET6;
}

}  // namespace platform::native
