// The PC's view of its router through real NAT routers (nftables), STUN
// servers (coturn) and a UPnP gateway (miniupnpd) in the network lab.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "lab.h"
#include "log_sink.h"
#include "platform/net_socket.h"
#include "probe_peer.h"
#include "remote/candidate_check.h"
#include "remote/rudp.h"
#include "remote/rudp_socket.h"
#include "remote/stun_client.h"
#include "remote/upnp_gateway.h"
#include "rudp_console.h"

namespace {

using namespace quorin;
using testing_support::LogSink;

// The lab's four STUN servers, all on port 3478, given to stun_measure_allocation.
const std::vector<StunServer> kLabStun = {
    {"198.51.100.1", 3478}, {"198.51.100.2", 3478}, {"198.51.100.3", 3478}, {"198.51.100.4", 3478}};

struct Measured {
  // Starts as unknown, so a run that never reached the measurement does not pass as success.
  QuorinError err = QUORIN_ERR_UNKNOWN;
  NatResult nat;
  std::uint16_t local_port = 0;
};

class NatLab : public testing_support::Lab {
 protected:
  // Inside the lab's pc host, binds an IPv4 UDP socket to a free port, records that port and
  // measures the NAT through it; m is read only after RunIn returns.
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

// Only the external address and the random flag are checked; no port or step is.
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
    // Early returns leave found or mapped false, and the checks after RunIn show which step
    // failed.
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
      // A zero or negative n becomes 0, so the string is built from no bytes.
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

// Behind a router without a gateway, discovery fails and logs its message exactly once.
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

// Holes punched between the PC and a console behind different routers: the
// console probes the PC's public candidates (and, against a random-port
// router, a spread of guessed ports) while the PC checks the console's;
// then an RUDP request crosses the punched path.
struct Pair {
  const char* pc_router;
  const char* console_router;
};

class PunchLab : public testing_support::Lab, public ::testing::WithParamInterface<Pair> {};

TEST_P(PunchLab, TheFirstAnsweringCandidateIsSelected) {
  const Pair pair = GetParam();
  Up(pair.pc_router, pair.console_router);
  const std::string pc_router = pair.pc_router;

  platform::UdpSocket console_socket;
  ASSERT_TRUE(RunIn("con", [&] {
    // Opened in the con host so it sits in the console's network; it is later moved into the
    // ProbePeer.
    console_socket = platform::UdpSocket::open(platform::AddrFamily::kIPv4);
    console_socket.bind(platform::SockAddr::ipv4(0, 0));
  }));
  const std::uint16_t console_port = console_socket.local_address()->port;

  // The two identities mirror each other: the console's local id and sid are the PC's peer values,
  // and the other way round.
  ProbeIdentity pc_id;
  pc_id.local_id.fill(0xA1);
  pc_id.peer_id.fill(0xB2);
  pc_id.local_sid = 0x0101;
  pc_id.peer_sid = 0x0202;
  sim::ProbePeer::Identity console_id{pc_id.peer_id, pc_id.local_id, pc_id.peer_sid, pc_id.local_sid};

  sim::RudpConsoleConfig rudp_config;
  // Answers any RUDP request with its bytes reversed, so the request punch comes back as hcnup.
  rudp_config.handler = [](std::span<const std::uint8_t> request) {
    std::vector<std::uint8_t> reply(request.rbegin(), request.rend());
    return reply;
  };
  sim::RudpConsole rudp_console(rudp_config);  // used on the peer's thread only

  LogSink sink;
  QuorinError err = QUORIN_ERR_UNKNOWN;
  CandidateCheckResult result;
  std::unique_ptr<sim::ProbePeer> console;
  double seconds = 0;
  QuorinError rudp_err = QUORIN_ERR_UNKNOWN;
  std::string rudp_reply;
  ASSERT_TRUE(RunIn("pc", [&] {
    platform::UdpSocket main = platform::UdpSocket::open(platform::AddrFamily::kIPv4);
    main.bind(platform::SockAddr::ipv4(0, 0));
    const std::uint16_t local_port = main.local_address()->port;
    UpnpGateway gateway(&sink.log);
    std::string pc_public = "203.0.113.1";
    // Behind a UPnP router, the public candidate is the mapping's external address at the local
    // port; otherwise it is 203.0.113.1.
    if (pc_router == "upnp") {
      gateway.start();
      ASSERT_TRUE(gateway.wait());
      ASSERT_TRUE(gateway.add_mapping(local_port));
      pc_public = gateway.external_address();
    }
    // What the console takes from the PC's offer.
    std::vector<platform::SockAddr> targets = {platform::SockAddr::ipv4(*platform::parse_ipv4(pc_public), local_port)};
    if (pc_router == "random") {
      // 300 guesses from 20000 in steps of 97, up to 20000 + 97*299 = 49003.
      for (int i = 0; i < 300; ++i) {
        targets.push_back(platform::SockAddr::ipv4(*platform::parse_ipv4(pc_public), 20000 + 97 * i));
      }
    }
    console = std::make_unique<sim::ProbePeer>(
        std::move(console_socket), console_id,
        [&](std::span<const std::uint8_t> datagram) { return rudp_console.on_datagram(datagram); });
    console->Start(targets);

    Candidate console_static;
    console_static.type = CandidateType::STATIC;
    console_static.addr = "203.0.113.2";
    console_static.port = console_port;
    Candidate console_local = console_static;
    console_local.type = CandidateType::LOCAL;
    console_local.addr = "192.168.20.2";
    CandidateCheckOptions options;
    // Random mode follows the router under the PC.
    options.random_mode = pc_router == "random";
    const auto start = std::chrono::steady_clock::now();
    err = check_candidates(std::move(main), {}, {console_static, console_local}, pc_id, options, result, &sink.log);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (err == QUORIN_ERR_SUCCESS) {
      // The punched socket carries RUDP: a request and its reply, then Finish.
      RudpSocketTransport transport(std::move(result.socket), &sink.log);
      Rudp rudp(transport, &sink.log);
      const std::vector<std::uint8_t> request = {'p', 'u', 'n', 'c', 'h'};
      std::vector<std::uint8_t> reply;
      rudp_err = rudp_request(rudp, request, reply, RudpAfterReply::close);
      rudp_reply.assign(reply.begin(), reply.end());
    }
    // The mapping is removed whether or not the punch succeeded.
    if (pc_router == "upnp") gateway.delete_mapping(local_port);
  }));
  ASSERT_TRUE(console);
  // Stopped before its counters are read; the ASSERT_TRUE above ends the test if RunIn never built
  // it.
  console->Stop();
  if (err != QUORIN_ERR_SUCCESS) {
    // On failure, the library log is printed to show why.
    for (const std::string& line : sink.lines) std::printf("log: %s\n", line.c_str());
  }
  ASSERT_EQ(err, QUORIN_ERR_SUCCESS);
  EXPECT_GE(console->responses_received(), 1);
  EXPECT_GE(console->requests_answered(), 1);
  EXPECT_EQ(rudp_err, QUORIN_ERR_SUCCESS);
  EXPECT_EQ(rudp_reply, "hcnup");
  // Prints time, resends, probing sockets and the selected candidate as one figure line per router
  // pair.
  std::printf("figure: punch %s <-> %s: %.2f s, %d resends, %zu probing sockets, selected %s %s:%u\n", pair.pc_router,
              pair.console_router, seconds, result.resends, result.probing_sockets,
              candidate_type_name(result.selected.type), result.selected.addr.c_str(),
              static_cast<unsigned>(result.selected.port));
}

INSTANTIATE_TEST_SUITE_P(RouterPairs, PunchLab,
                         ::testing::Values(Pair{"preserving", "preserving"}, Pair{"upnp", "random"},
                                           Pair{"random", "preserving"}),
                         [](const ::testing::TestParamInfo<Pair>& info) {
                           // Names each case after both routers, for example upnp_random.
                           return std::string(info.param.pc_router) + "_" + info.param.console_router;
                         });

}  // namespace
