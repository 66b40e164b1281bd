// IP addresses and UDP sockets in a neutral form, for discovery, wake and the
// simulated console.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pipe_io.h"
#include "platform/poll_wait.h"
#include "platform/unique_fd.h"

namespace platform {

enum class AddrFamily { kIPv4, kIPv6 };

// One IP socket address. IPv4 keeps its four bytes, in network order, at the
// front of addr; the port is in host order.
struct SockAddr {
  AddrFamily family = AddrFamily::kIPv4;
  std::array<std::uint8_t, 16> addr{};
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;

  static SockAddr ipv4(std::uint32_t addr_be, std::uint16_t port);
  std::uint32_t ipv4_be() const;
  bool operator==(const SockAddr&) const = default;
};

// A dotted IPv4 address (exactly four decimal parts) in network order.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
std::string format_ipv4(std::uint32_t addr_be);
// True for an address of 127.0.0.0/8 (network order), and for a dotted text naming one.
bool ipv4_is_loopback(std::uint32_t addr_be);
bool ipv4_text_is_loopback(std::string_view text);
// The address alone, without the port.
std::string format_address(const SockAddr& addr);

enum class ResolveResult { kOk, kLookupFailed, kNoSuitableAddress };
// Looks a host up (numeric or by name) and takes the first result of the family.
ResolveResult resolve_host(const char* host, AddrFamily family, SockAddr* out);
// Every address of the family the lookup gives, in its order.
ResolveResult resolve_host_all(const char* host, AddrFamily family, std::vector<SockAddr>* out);

// Classification of the error numbers that the socket calls report.
bool socket_error_would_block(int error);
bool socket_error_message_too_long(int error);
bool socket_error_connection_reset(int error);

// An unconnected UDP socket. Calls return 0 or the system's error number.
class UdpSocket {
 public:
  UdpSocket() = default;
  // An invalid socket on failure; *error (when given) holds the reason.
  static UdpSocket open(AddrFamily family, int* error = nullptr);

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  AddrFamily family() const { return family_; }

  int bind(const SockAddr& local);
  int set_broadcast(bool on);
  int set_reuse_address(bool on);
  int send_to(std::span<const std::uint8_t> data, const SockAddr& to);
  // One datagram without waiting: its length, or -1 with *error set.
  long recv_from(std::span<std::uint8_t> buf, SockAddr* from, int* error);
  // The bound local address, or nothing.
  std::optional<SockAddr> local_address() const;
  void close() { fd_.reset(); }

  // Takes over a socket opened elsewhere (a PSN data socket).
  static UdpSocket adopt(int fd, AddrFamily family);
  // Gives the descriptor up without closing it.
  int release() { return fd_.release(); }

  // Fixes the peer: send() and recv() then talk to it alone.
  int connect(const SockAddr& peer);
  int send(std::span<const std::uint8_t> data);
  // As recv_from() without the sender.
  long recv(std::span<std::uint8_t> buf, int* error) { return recv_from(buf, nullptr, error); }
  // The receive buffer size in force (as the system reports it), or -1 with *error set.
  int receive_buffer_size(int* error) const;
  int set_receive_buffer_size(int bytes);
  // Sets or clears the IP don't-fragment bit (path MTU discovery on Linux).
  int set_dont_fragment(bool on);
  // How many routers the datagrams may cross (IPv4 time to live).
  int set_ttl(int hops);

 private:
  UniqueFd fd_;
  AddrFamily family_ = AddrFamily::kIPv4;
};

// Waits until fd is readable, the token is cancelled (when given) or the time
// is up (a negative timeout waits without limit).
WaitResult wait_readable(int fd, const CancelToken* cancel, int timeout_ms);

// Receives what is there on a stream socket without waiting: the count, 0 when
// the peer closed, or -1 with *error set.
long stream_recv(int fd, std::span<std::uint8_t> buf, int* error);

}  // namespace platform
