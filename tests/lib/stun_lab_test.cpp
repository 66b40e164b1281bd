// How routers allocate ports, measured through real NAT routers (nftables)
// against real STUN servers (coturn) in the network lab.
#include <gtest/gtest.h>

#include "lab.h"
#include "log_sink.h"
#include "platform/net_socket.h"
#include "remote/stun_client.h"

namespace {

using namespace quorin;
using testing_support::LogSink;

// The four lab STUN servers, all on port 3478.
const std::vector<StunServer> kLabStun = {
    {"198.51.100.1", 3478}, {"198.51.100.2", 3478}, {"198.51.100.3", 3478}, {"198.51.100.4", 3478}};

struct Measured {
  // err starts as QUORIN_ERR_UNKNOWN, so a measurement that never runs does not pass as success.
  QuorinError err = QUORIN_ERR_UNKNOWN;
  NatResult nat;
  std::uint16_t local_port = 0;
};

class StunLab : public testing_support::Lab {
 protected:
  // The socket is opened and measured inside RunIn for "pc". It is bound to any address and a
  // system-chosen port, and local_port records that port so it can be compared with the predicted
  // one.
  Measured MeasureFromPc() {
    Measured m;
    EXPECT_TRUE(RunIn("pc", [&] {
      platform::UdpSocket socket = platform::UdpSocket::open(platform::AddrFamily::kIPv4);
      socket.bind(platform::SockAddr::ipv4(0, 0));
      m.local_port = socket.local_address()->port;
      // No wait options are given here, so the default per-server wait applies.
      m.err = stun_measure_allocation(socket, kLabStun, m.nat, &sink_.log);
    }));
    return m;
  }
  LogSink sink_;
};

// A port-preserving router maps the local port unchanged, so the step is 0 and the predicted port
// equals the socket's own port.
TEST_F(StunLab, PortPreservingRouterKeepsTheLocalPort) {
  Up("preserving", "preserving");
  const Measured m = MeasureFromPc();
  ASSERT_EQ(m.err, QUORIN_ERR_SUCCESS);
  EXPECT_EQ(m.nat.external_addr, "203.0.113.1");
  EXPECT_EQ(m.nat.port_step, 0);
  EXPECT_FALSE(m.nat.random);
  EXPECT_EQ(m.nat.predicted_port, m.local_port);
}

TEST_F(StunLab, RandomPortRouterIsToldApart) {
  Up("random", "preserving");
  const Measured m = MeasureFromPc();
  ASSERT_EQ(m.err, QUORIN_ERR_SUCCESS);
  EXPECT_EQ(m.nat.external_addr, "203.0.113.1");
  // Only the random flag is checked, because a random router gives no port that could be
  // predicted.
  EXPECT_TRUE(m.nat.random);
}

}  // namespace
