// Discovery datagrams, reply parsing, the host table and the wake-up.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net_socket.h"
#include "quorin/discovery.h"

using namespace quorin;

namespace {

// Keeps n + 1 bytes so that the NUL written after the n counted bytes is part of the compared
// text. A negative count becomes "<fail>", which no real request equals.
std::string format(const DiscoveryRequest& r) {
  char buf[DISCOVERY_PACKET_SIZE];
  const int n = discovery_request_format(buf, sizeof(buf), r);
  return n < 0 ? std::string("<fail>") : std::string(buf, static_cast<std::size_t>(n) + 1);
}

DiscoveryHost parse_ok(const std::string& text) {
  DiscoveryHost h;
  EXPECT_EQ(discovery_reply_parse(text.data(), text.size(), "192.168.1.23", &h), QUORIN_ERR_SUCCESS) << text;
  return h;
}

// Builds the smallest entry the host table needs: an id, a state and a name derived from the id.
// Repeating a call with the same id therefore repeats the reply exactly.
DiscoveryHost host(const std::string& id, DiscoveryHostState state = DISCOVERY_HOST_STATE_READY) {
  DiscoveryHost h;
  h.state = state;
  h.host_id = id;
  h.host_name = "PS5-" + id;
  return h;
}

// A UDP socket on a loopback address standing in for a console's port.
platform::UdpSocket console_socket(const char* address, std::uint16_t port) {
  platform::UdpSocket s = platform::UdpSocket::open(platform::AddrFamily::kIPv4);
  // A failed bind is recorded but does not stop the test. The later receive then reports
  // "<nothing>" or "<error>" instead of a packet.
  EXPECT_EQ(s.bind(platform::SockAddr::ipv4(*platform::parse_ipv4(address), port)), 0);
  return s;
}

std::string receive(platform::UdpSocket& s, platform::SockAddr* from = nullptr) {
  // Passes 2000 as the wait_readable timeout so that a missing datagram fails the comparison
  // instead of hanging the test. Only kReady goes on to read.
  if (platform::wait_readable(s.fd(), nullptr, 2000) != platform::WaitResult::kReady) return "<nothing>";
  std::uint8_t buf[1024];
  int error = 0;
  const long n = s.recv_from(buf, from, &error);
  return n < 0 ? "<error>" : std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

TEST(DiscoveryRequest, SearchAndWakeupTexts) {
  DiscoveryRequest search;
  search.protocol_version = DISCOVERY_PROTOCOL_VERSION_PS5;
  const std::string ps5 = format(search);
  // The 60 bytes are the 16-byte request line, the 43-byte version line and the trailing NUL.
  EXPECT_EQ(ps5.size(), 60u);
  EXPECT_EQ(ps5, std::string("SRCH * HTTP/1.1\ndevice-discovery-protocol-version:00030010\n\0", 60));

  DiscoveryRequest wake;
  wake.kind = DISCOVERY_CMD_WAKEUP;
  wake.protocol_version = DISCOVERY_PROTOCOL_VERSION_PS4;
  // The credential is written in decimal: 0x1a2b3c4d appears as 439041101 in the user-credential
  // line below.
  wake.user_credential = 0x1a2b3c4d;
  std::string wake_text =
      "WAKEUP * HTTP/1.1\nclient-type:vr\nauth-type:R\nmodel:w\napp-type:r\n"
      "user-credential:439041101\ndevice-discovery-protocol-version:00020020\n";
  wake_text.push_back('\0');
  EXPECT_EQ(format(wake), wake_text);

  DiscoveryRequest bad;
  EXPECT_EQ(format(bad), "<fail>");  // no protocol version
  // Even with a version set, a kind value of 2 is refused.
  bad.protocol_version = "00030010";
  bad.kind = 2;
  EXPECT_EQ(format(bad), "<fail>");
}

TEST(DiscoveryRequest, SentAsTextWithItsNul) {
  platform::UdpSocket console = console_socket("127.0.0.31", DISCOVERY_PORT_PS5);
  QuorinDiscovery d;
  QuorinLog log;
  quorin_log_init(&log, 0, nullptr, nullptr);
  ASSERT_EQ(discovery_init(&d, &log, platform::AddrFamily::kIPv4), QUORIN_ERR_SUCCESS);
  const auto local = d.socket.local_address();
  ASSERT_TRUE(local);
  // The discovery socket is bound to a local port no lower than DISCOVERY_LOCAL_PORT_FIRST.
  EXPECT_GE(local->port, DISCOVERY_LOCAL_PORT_FIRST);

  DiscoveryRequest search;
  search.protocol_version = DISCOVERY_PROTOCOL_VERSION_PS5;
  // The console socket was bound to DISCOVERY_PORT_PS5 and receives this send to port 9302, so the
  // test relies on the two being the same port.
  ASSERT_EQ(discovery_send(&d, search, platform::SockAddr::ipv4(*platform::parse_ipv4("127.0.0.31"), 9302)),
            QUORIN_ERR_SUCCESS);
  EXPECT_EQ(receive(console), std::string("SRCH * HTTP/1.1\ndevice-discovery-protocol-version:00030010\n\0", 60));

  platform::SockAddr v6;
  v6.family = platform::AddrFamily::kIPv6;
  // An IPv6 destination yields QUORIN_ERR_INVALID_DATA, while a request that cannot be formatted
  // yields QUORIN_ERR_UNKNOWN, so callers can tell the two failures apart.
  EXPECT_EQ(discovery_send(&d, search, v6), QUORIN_ERR_INVALID_DATA);
  DiscoveryRequest bad;
  EXPECT_EQ(discovery_send(&d, bad, platform::SockAddr::ipv4(*platform::parse_ipv4("127.0.0.31"), 9302)),
            QUORIN_ERR_UNKNOWN);
  discovery_fini(&d);
}

TEST(DiscoveryReply, StatesAndFields) {
  const DiscoveryHost ready = parse_ok(
      "HTTP/1.1 200 Ok\nhost-id:F0F0F0000005\nhost-type:PS5\nhost-name:Living room\nhost-request-port:0x2457\n"
      "device-discovery-protocol-version:00030010\nsystem-version:08050001\nrunning-app-name:Astro Bot\n"
      "running-app-titleid:PPSA01325\nunknown-key:ignored\n");
  // A 200 status gives the ready state. 0x2457 read as hexadecimal is 9303, and the unknown-key
  // line is skipped without failing the parse.
  EXPECT_EQ(ready.state, DISCOVERY_HOST_STATE_READY);
  EXPECT_EQ(ready.host_request_port, 9303);  // base taken from the prefix
  EXPECT_EQ(ready.sender_addr, "192.168.1.23");
  EXPECT_EQ(ready.host_id, "F0F0F0000005");
  EXPECT_EQ(ready.host_type, "PS5");
  EXPECT_EQ(ready.host_name, "Living room");
  EXPECT_EQ(ready.system_version, "08050001");
  EXPECT_EQ(ready.running_app_name, "Astro Bot");
  EXPECT_EQ(ready.running_app_titleid, "PPSA01325");
  EXPECT_TRUE(discovery_host_is_ps5(ready));
  EXPECT_EQ(discovery_host_target(ready), QUORIN_TARGET_PS5_1);

  // Status 620 maps to standby and another status such as 404 maps to the unknown state, yet both
  // still parse successfully. host_name stays empty when the reply has no such line.
  const DiscoveryHost standby = parse_ok("HTTP/1.1 620 Server Standby\nhost-id:1\n");
  EXPECT_EQ(standby.state, DISCOVERY_HOST_STATE_STANDBY);
  EXPECT_FALSE(standby.host_name);
  EXPECT_EQ(parse_ok("HTTP/1.1 404 Not Found\nhost-id:1\n").state, DISCOVERY_HOST_STATE_UNKNOWN);
  EXPECT_STREQ(discovery_host_state_string(DISCOVERY_HOST_STATE_STANDBY), "standby");

  DiscoveryHost h;
  // Only HTTP/1.1 is accepted, and a key with an empty value makes the whole reply invalid.
  for (const std::string bad : {"HTTP/1.0 200 OK\nhost-id:1\n", "HTTP/1.1 200 OK\nhost-name:\nhost-id:1\n"})
    EXPECT_EQ(discovery_reply_parse(bad.data(), bad.size(), "x", &h), QUORIN_ERR_INVALID_DATA) << bad;
}

TEST(DiscoveryReply, TargetFromSystemVersion) {
  struct Case {
    const char* version;  // null: absent
    const char* protocol;
    QuorinTarget target;
  };
  // Neighbouring cases pin each boundary: 08050000 and 08050001, 07999999 and 08000000, 06999999
  // and 07000000, 0 and 1. The protocol version outranks the system version: 08050001 with
  // 00020020 still gives QUORIN_TARGET_PS4_10. An absent system version gives
  // QUORIN_TARGET_PS4_UNKNOWN whatever the protocol.
  const Case cases[] = {
      {"08050001", "00030010", QUORIN_TARGET_PS5_1},  {"08050000", "00030010", QUORIN_TARGET_PS5_UNKNOWN},
      {"08049999", "00030010", QUORIN_TARGET_PS4_10}, {"08000000", "00020020", QUORIN_TARGET_PS4_10},
      {"07999999", "00020020", QUORIN_TARGET_PS4_9},  {"07000000", "00020020", QUORIN_TARGET_PS4_9},
      {"06999999", "00020020", QUORIN_TARGET_PS4_8},  {"1", "00020020", QUORIN_TARGET_PS4_8},
      {"0", "00020020", QUORIN_TARGET_PS4_UNKNOWN},   {nullptr, "00030010", QUORIN_TARGET_PS4_UNKNOWN},
      {"08050001", "00020020", QUORIN_TARGET_PS4_10},
  };
  for (const Case& c : cases) {
    DiscoveryHost h;
    if (c.version) h.system_version = c.version;
    h.device_discovery_protocol_version = c.protocol;
    EXPECT_EQ(discovery_host_target(h), c.target) << (c.version ? c.version : "absent") << " " << c.protocol;
  }
}

TEST(DiscoveryHostTable, SeventeenthHostIsRefused) {
  // With a capacity of 16, the seventeenth new id is refused with kFull and the stored list is
  // left as it was.
  DiscoveryHostTable table(16);
  for (int i = 0; i < 16; i++) ASSERT_EQ(table.add_reply(host(std::to_string(i)), 1), DiscoveryHostTable::Reply::kNew);
  const std::vector<DiscoveryHost> before = table.hosts();
  EXPECT_EQ(table.add_reply(host("16"), 1), DiscoveryHostTable::Reply::kFull);
  EXPECT_EQ(table.hosts(), before);
  // A known host still updates while the table is full.
  EXPECT_EQ(table.add_reply(host("3", DISCOVERY_HOST_STATE_STANDBY), 2), DiscoveryHostTable::Reply::kChanged);
  // Entries keep insertion order, so host "3" is still at index 3 after its update.
  EXPECT_EQ(table.hosts()[3].state, DISCOVERY_HOST_STATE_STANDBY);
}

TEST(DiscoveryHostTable, RepeatsChangesAndHostsWithoutId) {
  DiscoveryHostTable table(16);
  EXPECT_EQ(table.add_reply(host("A"), 1), DiscoveryHostTable::Reply::kNew);
  // An identical repeat reports kUnchanged. A single changed field reports kChanged, and the
  // stored entry takes the new value.
  EXPECT_EQ(table.add_reply(host("A"), 2), DiscoveryHostTable::Reply::kUnchanged);
  DiscoveryHost renamed = host("A");
  renamed.running_app_name = "Astro Bot";
  EXPECT_EQ(table.add_reply(renamed, 3), DiscoveryHostTable::Reply::kChanged);
  EXPECT_EQ(table.hosts()[0].running_app_name, "Astro Bot");
  DiscoveryHost anonymous;
  // A reply without host_id is reported as kNoId and is not stored.
  EXPECT_EQ(table.add_reply(anonymous, 3), DiscoveryHostTable::Reply::kNoId);
  EXPECT_EQ(table.hosts().size(), 1u);
}

TEST(DiscoveryHostTable, DropOutOnTheFourthSilentPing) {
  DiscoveryHostTable table(16);
  table.add_reply(host("A"), 1);
  table.add_reply(host("B"), 1);
  table.add_reply(host("C"), 1);
  // With a limit of 3, a host last heard at ping 1 has a gap of 3 at ping 4 and stays. At ping 5
  // the gap is 4 and the host is dropped.
  for (std::uint64_t ping = 2; ping <= 4; ping++) EXPECT_TRUE(table.drop_silent(ping, 3).empty()) << ping;
  table.add_reply(host("C"), 4);  // C keeps answering
  // A and B, in the first two slots, go in the same pass.
  EXPECT_EQ(table.drop_silent(5, 3), (std::vector<std::string>{"A", "B"}));
  ASSERT_EQ(table.hosts().size(), 1u);
  EXPECT_EQ(table.hosts()[0].host_id, "C");
}

TEST(DiscoveryWakeup, PacketToTheConsolePort) {
  QuorinLog log;
  quorin_log_init(&log, 0, nullptr, nullptr);
  struct Case {
    bool ps5;
    std::uint16_t port;
    const char* version;
    bool own_socket;
  };
  // The first case passes no discovery context, so discovery_wakeup has to send from a socket of
  // its own. The second case sends through an initialised context. The ps5 flag picks both the
  // destination port and the protocol version written.
  for (const Case c :
       {Case{true, DISCOVERY_PORT_PS5, "00030010", false}, Case{false, DISCOVERY_PORT_PS4, "00020020", true}}) {
    platform::UdpSocket console = console_socket("127.0.0.32", c.port);
    QuorinDiscovery d;
    if (c.own_socket) {
      ASSERT_EQ(discovery_init(&d, &log, platform::AddrFamily::kIPv4), QUORIN_ERR_SUCCESS);
    }
    ASSERT_EQ(discovery_wakeup(&log, c.own_socket ? &d : nullptr, "127.0.0.32", 305419896, c.ps5), QUORIN_ERR_SUCCESS);
    const std::string packet = receive(console);
    // Searched with find rather than compared whole, so the test pins only the request line, the
    // decimal credential and the version line.
    EXPECT_NE(packet.find("WAKEUP * HTTP/1.1\n"), std::string::npos);
    EXPECT_NE(packet.find("user-credential:305419896\n"), std::string::npos);
    EXPECT_NE(packet.find(std::string("device-discovery-protocol-version:") + c.version + "\n"), std::string::npos);
    if (c.own_socket) discovery_fini(&d);
  }
}
