// The PC's view of its router through real NAT routers (nftables), STUN
// servers (coturn) and a UPnP gateway (miniupnpd) in the network lab.
#include <gtest/gtest.h>

#include "lab.h"
#include "log_sink.h"
#include "platform/net_socket.h"
#include "remote/stun_client.h"
#include "remote/upnp_gateway.h"

namespace {

using namespace quorin;
using testing_support::LogSink;

const std::vector<StunServer> kLabStun = {
    {"198.51.100.1", 3478}, {"198.51.100.2", 3478}, {"198.51.100.3", 3478}, {"198.51.100.4", 3478}};

struct Measured {
  QuorinError err = QUORIN_ERR_UNKNOWN;
  NatResult nat;
  std::uint16_t local_port = 0;
};

class NatLab : public testing_support::Lab {
 protected:
  Measured MeasureFromPc() {
    Measured m;
    EXPECT_TRUE(RunIn("pc", [&] {
      platform::UdpSocket socket = platform::UdpSocket::open(platform::AddrFamily::kIPv4);
      socket.bind(platform::SockAddr::ipv4(0, 0));
      m.local_port = socket.local_address()->port;
      m.err = stun_measure_allocation(socket, kLabStun, m.nat, &sink_.log);
    }));
    return m;
  }
  LogSink sink_;
};

TEST_F(NatLab, PortPreservingRouterKeepsTheLocalPort) {
  Up("preserving", "preserving");
  const Measured m = MeasureFromPc();
  ASSERT_EQ(m.err, QUORIN_ERR_SUCCESS);
  EXPECT_EQ(m.nat.external_addr, "203.0.113.1");
  EXPECT_EQ(m.nat.port_step, 0);
  EXPECT_FALSE(m.nat.random);
  EXPECT_EQ(m.nat.predicted_port, m.local_port);
}

TEST_F(NatLab, RandomPortRouterIsToldApart) {
  Up("random", "preserving");
  const Measured m = MeasureFromPc();
  ASSERT_EQ(m.err, QUORIN_ERR_SUCCESS);
  EXPECT_EQ(m.nat.external_addr, "203.0.113.1");
  EXPECT_TRUE(m.nat.random);
}

TEST_F(NatLab, UpnpGatewayMapsAPortFromTheInternet) {
  Up("upnp", "random");
  std::uint16_t port = 0;
  std::string lan, external;
  bool found = false, mapped = false, deleted = false;
  platform::UdpSocket socket;
  ASSERT_TRUE(RunIn("pc", [&] {
    socket = platform::UdpSocket::open(platform::AddrFamily::kIPv4);
    socket.bind(platform::SockAddr::ipv4(0, 0));
    port = socket.local_address()->port;
    UpnpGateway gateway(&sink_.log);
    gateway.start();
    found = gateway.wait();
    if (!found) return;
    lan = gateway.lan_address();
    external = gateway.external_address();
    mapped = gateway.add_mapping(port);
    if (!mapped) return;
    // From the console's network, the mapping leads to the PC's socket.
    const std::string sent =
        CommandIn("con", "/usr/bin/python3 -c \"import socket; socket.socket(2, 2).sendto(b'through', ('25.0.113.1', " +
                             std::to_string(port) + "))\"");
    std::uint8_t buf[16];
    int error = 0;
    if (platform::wait_readable(socket.fd(), nullptr, 3000) == platform::WaitResult::kReady) {
      const long n = socket.recv(buf, &error);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n > 0 ? n : 0), "through") << sent;
    } else {
      ADD_FAILURE() << "nothing came through the mapping " << sent;
    }
    deleted = gateway.delete_mapping(port);
  }));
  ASSERT_TRUE(found);
  EXPECT_EQ(lan, "192.168.10.2");
  EXPECT_EQ(external, "25.0.113.1");
  EXPECT_TRUE(mapped);
  EXPECT_TRUE(deleted);
}

TEST_F(NatLab, NoGatewayBehindAPlainRouter) {
  Up("preserving", "preserving");
  bool found = true;
  ASSERT_TRUE(RunIn("pc", [&] {
    UpnpGateway gateway(&sink_.log);
    gateway.start();
    found = gateway.wait();
  }));
  EXPECT_FALSE(found);
  EXPECT_EQ(sink_.count("Failed to find UPnP-capable devices on network"), 1);
}

}  // namespace
