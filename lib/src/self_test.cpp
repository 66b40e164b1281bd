#include "quorin/self_test.h"

#include <cstring>
#include <memory>
#include <vector>

#include "byte_order.h"
#include "quorin/diagnostics.h"
#include "remote/address_rules.h"
#include "remote/rudp.h"
#include "remote/rudp_socket.h"

namespace quorin {

namespace {

// Would-block results armed before the first receive; simulated_left records how many were left
// unused after it.
constexpr std::uint32_t kSimulatedWouldBlocks = 2;

// A UDP socket on 127.0.0.1, on a port the system chooses.
platform::UdpSocket loopback_socket() {
  platform::UdpSocket socket = platform::UdpSocket::open(platform::AddrFamily::kIPv4);
  const std::uint32_t loopback = *platform::parse_ipv4("127.0.0.1");
  // Port 0 lets the system pick a free port; a failed open or bind yields a default-constructed
  // socket, which the caller rejects through valid().
  if (!socket.valid() || socket.bind(platform::SockAddr::ipv4(loopback, 0)) != 0) return {};
  return socket;
}

}  // namespace

RudpSelfTest self_test_rudp(const QuorinLog* log) {
  RudpSelfTest result;
  platform::UdpSocket a = loopback_socket();
  platform::UdpSocket b = loopback_socket();
  if (!a.valid() || !b.valid()) return result;
  const std::optional<platform::SockAddr> a_local = a.local_address();
  const std::optional<platform::SockAddr> b_local = b.local_address();
  // Each socket is connected to the other's bound address, so the two exchange datagrams only with
  // each other.
  if (!a_local || !b_local || a.connect(*b_local) != 0 || b.connect(*a_local) != 0) return result;

  // Transports before connections: each connection's send buffer thread
  // stops before its transport goes.
  RudpSocketTransport first_transport(std::move(a), log);
  RudpSocketTransport second_transport(std::move(b), log);
  if (!first_transport.ok() || !second_transport.ok()) return result;
  std::unique_ptr<Rudp> first = Rudp::create(first_transport, log);
  std::unique_ptr<Rudp> second = Rudp::create(second_transport, log);
  if (!first || !second) return result;
  // Set only once both transports and both endpoints exist.
  result.ends_made = true;

  result.init_sent = second->send_init();

  diagnostics_reset();
  // Counters are reset first, so spurious_wakeups counts only this receive.
  diagnostics_simulate_would_block(kSimulatedWouldBlocks);
  std::vector<RudpMessage> messages;
  result.first_receive = first->receive(kRudpExchangeBufferSize, messages);
  result.first_is_init_request =
      result.first_receive == QUORIN_ERR_SUCCESS && !messages.empty() && messages.front().type == RUDP_INIT_REQUEST;
  result.spurious_wakeups = diagnostics_read().spurious_wakeups;
  result.simulated_left = diagnostics_simulated_would_block();

  messages.clear();
  // A second receive with no further send; its status is recorded as returned.
  result.second_receive = first->receive(kRudpExchangeBufferSize, messages);
  // Disarms the simulation so later socket calls see real results.
  diagnostics_simulate_would_block(0);
  return result;
}

bool stun_answer_is_private(std::string_view address) {
  const std::optional<std::uint32_t> be = platform::parse_ipv4(address);
  if (!be) return false;
  std::uint8_t bytes[4];
  // The parsed value's bytes are read back with load_be32 before the public-address test; text
  // that fails to parse counts as not private.
  std::memcpy(bytes, &*be, sizeof(bytes));
  return !stun_address_is_public(load_be32(bytes));
}

}  // namespace quorin
