// The search's and the wake's rules: message layouts, direct addresses, wake
// targets, the credential and the log repeat rule.
#include <cstring>

#include <gtest/gtest.h>

#include "ostrel/messages.h"
#include "platform/net_socket.h"
#include "search.h"
#include "wake.h"

using namespace ostrel;

namespace {

// Strips the frame header that finish() adds, so a PayloadReader sees only the payload bytes, as
// the engine's readers do.
std::vector<std::uint8_t> payload_of(MessageBuilder& m) {
  const auto frame = m.finish();
  return {frame.begin() + kFrameHeaderSize, frame.end()};
}

Subnet wifi() {
  return {"Wi-Fi", *platform::parse_ipv4("192.168.1.5"), *platform::parse_ipv4("192.168.1.255")};
}

// Renders each target as "address (label)" with " B" added for broadcast ones, so a whole target
// list compares as strings in one assertion.
std::vector<std::string> addresses(const std::vector<WakeTarget>& t) {
  std::vector<std::string> out;
  for (const auto& x : t) out.push_back(x.address + " (" + x.label + ")" + (x.broadcast ? " B" : ""));
  return out;
}

}  // namespace

TEST(SearchRules, ReadSearchAddresses) {
  MessageBuilder m(msg_type(Msg::SearchStart));
  m.u32(20).string("10.0.0.9").string("").string(std::string(64, '1')).string(std::string(63, '2'));
  for (int i = 0; i < 16; i++) m.string("192.168.0." + std::to_string(i));
  auto bytes = payload_of(m);
  PayloadReader r(bytes);
  const auto list = ReadSearchAddresses(r);
  // 16 strings read; the empty and the 64-byte one dropped.
  ASSERT_EQ(list.size(), 14u);
  EXPECT_EQ(list[0], "10.0.0.9");
  EXPECT_EQ(list[1], std::string(63, '2'));
  EXPECT_EQ(list.back(), "192.168.0.11");

  MessageBuilder cut(msg_type(Msg::SearchStart));
  // The u32(50) announces a 50-byte string with no bytes after it, so the reader stops there and
  // keeps the one address it already read.
  cut.u32(3).string("10.0.0.1").u32(50);  // the second string does not fit
  auto cut_bytes = payload_of(cut);
  PayloadReader rc(cut_bytes);
  EXPECT_EQ(ReadSearchAddresses(rc), (std::vector<std::string>{"10.0.0.1"}));
}

TEST(SearchRules, DirectAddressesFollowTheSandbox) {
  // Without the sandbox only the LAN address passes. With it only the loopback ones do. The text
  // and the three-part "10.1.2" pass neither.
  const std::vector<std::string> list = {"127.0.0.1", "192.168.1.20", "not an address", "127.0.0.2", "10.1.2"};
  EXPECT_EQ(AcceptDirectAddresses(list, false), (std::vector<std::string>{"192.168.1.20"}));
  EXPECT_EQ(AcceptDirectAddresses(list, true), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
}

TEST(SearchRules, ConsolesFoundLayout) {
  quorin::DiscoveryHost h;
  h.state = quorin::DISCOVERY_HOST_STATE_STANDBY;
  h.host_name = "PS5";
  h.sender_addr = "1.2.3.4";
  h.host_id = "AB";
  h.system_version = "08050001";
  h.device_discovery_protocol_version = "00030010";
  // Takes a pointer and a count, so one host is read from &h.
  MessageBuilder m = BuildConsolesFound(&h, 1);
  EXPECT_EQ(m.type(), 110);
  // Each string is a little-endian u32 length and then its bytes. The last u32 is 1000100 =
  // 0x000F42A4, stored low byte first.
  const std::vector<std::uint8_t> expected = {
      1,    0,    0,    0,                                             // count
      2,                                                               // standby
      3,    0,    0,    0,    'P', 'S', '5',                           // name
      7,    0,    0,    0,    '1', '.', '2', '.', '3', '.', '4',       // address
      2,    0,    0,    0,    'A', 'B',                                // host id
      8,    0,    0,    0,    '0', '8', '0', '5', '0', '0', '0', '1',  // system version
      0,    0,    0,    0,                                             // no running app
      1,                                                               // PS5
      0xa4, 0x42, 0x0f, 0x00,                                          // 1000100
  };
  EXPECT_EQ(payload_of(m), expected);
}

TEST(WakeRules, Credential) {
  struct Case {
    const char* key;
    std::optional<std::uint64_t> credential;
    std::size_t length;
  };
  // The keys are hex text of at most 8 digits. Nine digits, a non-hex character, an empty key and
  // a full 16 bytes give no credential, but the length is still reported.
  const Case cases[] = {
      {"1a2b3c4d", 0x1a2b3c4d, 8},
      {"FFFFFFFF", 0xffffffff, 8},
      {"7", 7, 1},
      {"123456789", std::nullopt, 9},
      {"12g4", std::nullopt, 4},
      {"", std::nullopt, 0},
      {"0123456789abcdef", std::nullopt, 16},
  };
  for (const Case& c : cases) {
    // The buffer is zeroed so the key's length is where its text ends, except in the 16-character
    // case, which fills it.
    std::uint8_t key[16] = {};
    std::memcpy(key, c.key, std::strlen(c.key));
    // Preset to 99 so the assertion shows that WakeCredential always writes the length.
    std::size_t length = 99;
    EXPECT_EQ(WakeCredential(std::span<const std::uint8_t, 16>(key), &length), c.credential) << c.key;
    EXPECT_EQ(length, c.length) << c.key;
  }
}

TEST(WakeRules, Targets) {
  struct Case {
    const char* name;
    std::string neighbour, client;
    std::vector<Subnet> subnets;
    bool sandbox;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"all three kinds in order",
       "192.168.1.23",
       "192.168.1.20",
       {wifi()},
       false,
       {"192.168.1.23 (neighbour table)", "192.168.1.20 (saved address)", "192.168.1.255 (broadcast, 'Wi-Fi') B"}},
      {"linked through PSN, never seen here", "", "", {wifi()}, false, {"192.168.1.255 (broadcast, 'Wi-Fi') B"}},
      {"nothing known, no subnet", "", "", {}, false, {"255.255.255.255 (broadcast) B"}},
      {"neighbour equals saved", "192.168.1.23", "192.168.1.23", {}, false, {"192.168.1.23 (neighbour table)"}},
      {"IPv6 saved address left out", "", "fe80::1", {wifi()}, false, {"192.168.1.255 (broadcast, 'Wi-Fi') B"}},
      {"saved address only, no subnet", "", "10.0.0.3", {}, false, {"10.0.0.3 (saved address)"}},
      {"sandbox loopback", "", "127.0.0.1", {}, true, {"127.0.0.1 (saved address)"}},
      {"sandbox LAN address", "", "192.168.1.20", {}, true, {}},
      {"sandbox keeps no LAN neighbour", "192.168.1.23", "127.0.0.1", {}, true, {"127.0.0.1 (saved address)"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(addresses(WakeTargets(c.neighbour, c.client, c.subnets, c.sandbox)), c.expected) << c.name;
}

// Sent attempts with the same failure text are logged at most once a minute, and a changed text
// logs at once and restarts the minute.
TEST(WakeRules, LogRepeatRule) {
  WakeLogGate gate;
  EXPECT_TRUE(gate.should_log("", true, 1000));
  EXPECT_FALSE(gate.should_log("", true, 30000));            // same outcome within a minute
  EXPECT_TRUE(gate.should_log("; failed: x", true, 31000));  // a different failure part
  // 90999 is 59999 ms after the line logged at 31000, and 91000 is exactly 60000 ms after it.
  EXPECT_FALSE(gate.should_log("; failed: x", true, 90999));
  EXPECT_TRUE(gate.should_log("; failed: x", true, 91000));   // a minute later
  EXPECT_TRUE(gate.should_log("; failed: x", false, 91001));  // nothing sent: always logged
  EXPECT_TRUE(gate.should_log("; failed: x", false, 91002));
  EXPECT_FALSE(gate.should_log("; failed: x", true, 91003));  // nothing-sent lines do not reset the clock
}
