/*
 * Converts between the portable SockAddr and IPv4 text, resolves host names, and wraps a UDP
 * datagram socket plus a few raw-descriptor helpers over the Linux socket API. Every socket call
 * reports failure as a plain errno value: 0 or the error from a returning method, or -1 with the
 * code stored through an error pointer. SockAddr values go to the kernel through to_native and
 * come back through from_native, so the family stored in a UdpSocket at open or adopt decides
 * which option level set_dont_fragment uses.
 */
#include "platform/net_socket.h"

#include "sockaddr_native.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {

using native::from_native;
using native::native_family;
using native::to_native;

SockAddr SockAddr::ipv4(std::uint32_t addr_be, std::uint16_t port) {
  SockAddr a;
  a.family = AddrFamily::kIPv4;
  std::memcpy(a.addr.data(), &addr_be, 4);
  a.port = port;
  return a;
}

std::uint32_t SockAddr::ipv4_be() const {
  std::uint32_t v;
  std::memcpy(&v, addr.data(), 4);
  return v;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  // inet_pton accepts exactly the dotted-quad form, unlike inet_aton.
  if (text.empty() || text.size() > 15) return std::nullopt;
  char buf[16];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  in_addr a{};
  if (::inet_pton(AF_INET, buf, &a) != 1) return std::nullopt;
  return a.s_addr;
}

bool ipv4_is_loopback(std::uint32_t addr_be) {
  return (ntohl(addr_be) >> 24) == 127;
}

bool ipv4_text_is_loopback(std::string_view text) {
  const auto addr = parse_ipv4(text);
  // Text that does not parse is reported as not loopback rather than as an error.
  return addr && ipv4_is_loopback(*addr);
}

std::string format_ipv4(std::uint32_t addr_be) {
  char buf[INET_ADDRSTRLEN];
  in_addr a{};
  a.s_addr = addr_be;
  if (!::inet_ntop(AF_INET, &a, buf, sizeof(buf))) return {};
  return buf;
}

std::string format_address(const SockAddr& addr) {
  char buf[INET6_ADDRSTRLEN];
  // The buffer fits either family's text; inet_ntop reads only as many leading bytes of addr as
  // the family uses, and failure yields an empty string.
  if (!::inet_ntop(native_family(addr.family), addr.addr.data(), buf, sizeof(buf))) return {};
  return buf;
}

ResolveResult resolve_host_all(const char* host, AddrFamily family, std::vector<SockAddr>* out) {
  // Cleared first, so a failed lookup always leaves the vector empty.
  out->clear();
  addrinfo hints{};
  hints.ai_family = native_family(family);
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return ResolveResult::kLookupFailed;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    SockAddr a;
    // Keeps only IPv4 and IPv6 entries of at most 28 bytes that from_native accepts;
    // kNoSuitableAddress means the lookup worked but none of them passed.
    if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) && ai->ai_addrlen <= 28 &&
        from_native(ai->ai_addr, ai->ai_addrlen, &a))
      out->push_back(a);
  }
  ::freeaddrinfo(res);
  return out->empty() ? ResolveResult::kNoSuitableAddress : ResolveResult::kOk;
}

ResolveResult resolve_host(const char* host, AddrFamily family, SockAddr* out) {
  std::vector<SockAddr> all;
  const ResolveResult result = resolve_host_all(host, family, &all);
  // Takes the first address in getaddrinfo's order; on any failure out keeps its previous value.
  if (result == ResolveResult::kOk) *out = all.front();
  return result;
}

bool socket_error_would_block(int error) {
  // EINTR counts as would-block here, so callers simply retry an interrupted call later.
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}
bool socket_error_message_too_long(int error) {
  return error == EMSGSIZE;
}
bool socket_error_connection_reset(int error) {
  return error == ECONNRESET || error == ECONNREFUSED;
}

UdpSocket UdpSocket::open(AddrFamily family, int* error) {
  UdpSocket s;
  s.family_ = family;
  s.fd_.reset(::socket(native_family(family), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  // A failed socket still returns a UdpSocket with an empty descriptor, and error may be null, so
  // callers test the descriptor rather than rely on the code.
  if (!s.fd_ && error) *error = errno;
  return s;
}

int UdpSocket::bind(const SockAddr& local) {
  sockaddr_storage ss;
  const socklen_t len = to_native(local, &ss);
  return ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : errno;
}

int UdpSocket::set_broadcast(bool on) {
  const int v = on ? 1 : 0;
  return ::setsockopt(fd_.get(), SOL_SOCKET, SO_BROADCAST, &v, sizeof(v)) == 0 ? 0 : errno;
}

int UdpSocket::set_reuse_address(bool on) {
  const int v = on ? 1 : 0;
  return ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &v, sizeof(v)) == 0 ? 0 : errno;
}

int UdpSocket::send_to(std::span<const std::uint8_t> data, const SockAddr& to) {
  sockaddr_storage ss;
  const socklen_t len = to_native(to, &ss);
  const ssize_t n = ::sendto(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
  if (n < 0) return errno;
  // A datagram sent only in part is reported as EMSGSIZE, so 0 always means the whole buffer went
  // out.
  return static_cast<std::size_t>(n) == data.size() ? 0 : EMSGSIZE;
}

long UdpSocket::recv_from(std::span<std::uint8_t> buf, SockAddr* from, int* error) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  // MSG_TRUNC makes recvfrom return the datagram's full length even when it was cut, which is how
  // the check below spots truncation; for example, a 2000-byte datagram read into a 1500-byte
  // buffer returns 2000, above 1500. MSG_DONTWAIT keeps this one call from blocking.
  const ssize_t n =
      ::recvfrom(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&ss), &len);
  if (n < 0) {
    *error = errno;
    return -1;
  }
  // A datagram longer than the buffer is reported like Winsock's WSAEMSGSIZE.
  if (static_cast<std::size_t>(n) > buf.size()) {
    *error = EMSGSIZE;
    return -1;
  }
  // A sender address that cannot be converted resets from to a default SockAddr, but the datagram
  // is still delivered.
  if (from && !from_native(reinterpret_cast<sockaddr*>(&ss), len, from)) *from = {};
  return n;
}

std::optional<SockAddr> UdpSocket::local_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  SockAddr a;
  if (!from_native(reinterpret_cast<sockaddr*>(&ss), len, &a)) return std::nullopt;
  return a;
}

UdpSocket UdpSocket::adopt(int fd, AddrFamily family) {
  UdpSocket s;
  s.family_ = family;
  // Takes ownership of fd as it is; its family is not checked against the one given.
  s.fd_.reset(fd);
  return s;
}

int UdpSocket::connect(const SockAddr& peer) {
  sockaddr_storage ss;
  const socklen_t len = to_native(peer, &ss);
  return ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : errno;
}

int UdpSocket::send(std::span<const std::uint8_t> data) {
  const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
  if (n < 0) return errno;
  return static_cast<std::size_t>(n) == data.size() ? 0 : EMSGSIZE;
}

int UdpSocket::receive_buffer_size(int* error) const {
  int v = 0;
  socklen_t len = sizeof(v);
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &v, &len) != 0) {
    *error = errno;
    return -1;
  }
  // On Linux the kernel reports about twice the size passed to set_receive_buffer_size, since it
  // doubles the value for bookkeeping.
  return v;
}

int UdpSocket::set_receive_buffer_size(int bytes) {
  return ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) == 0 ? 0 : errno;
}

int UdpSocket::set_dont_fragment(bool on) {
  // IP_PMTUDISC_DO sets the don't-fragment bit, so an oversized send fails with EMSGSIZE instead
  // of being fragmented; IP_PMTUDISC_DONT lets the datagram be fragmented.
  const int v = on ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
  if (family_ == AddrFamily::kIPv6)
    return ::setsockopt(fd_.get(), IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v, sizeof(v)) == 0 ? 0 : errno;
  return ::setsockopt(fd_.get(), IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof(v)) == 0 ? 0 : errno;
}

int UdpSocket::set_ttl(int hops) {
  return ::setsockopt(fd_.get(), IPPROTO_IP, IP_TTL, &hops, sizeof(hops)) == 0 ? 0 : errno;
}

WaitResult wait_readable(int fd, const CancelToken* cancel, int timeout_ms) {
  return poll_until(fd, WaitFor::kRead, cancel, Deadline::after_ms(timeout_ms));
}

long stream_recv(int fd, std::span<std::uint8_t> buf, int* error) {
  // Never blocks; 0 means the peer closed the stream, and EAGAIN means no data yet.
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n < 0) {
    *error = errno;
    return -1;
  }
  return n;
}

}  // namespace platform
