// The local network rules fed with fixed adapter and neighbour data.
#include <gtest/gtest.h>

#include "networks.h"
#include "networks_watch.h"
#include "platform/net_socket.h"

using namespace ostrel;
using platform::Adapter;
using platform::NeighbourRow;
using platform::NeighbourState;

namespace {

// The parse result is dereferenced unchecked, so only well-formed address literals may be passed.
std::uint32_t ip(const char* text) {
  return *platform::parse_ipv4(text);
}

// An adapter that is up unless told otherwise, with the given IPv4 addresses and prefix lengths.
Adapter adapter(const char* name, const char* description, std::uint32_t type,
                std::vector<platform::AdapterAddressV4> addresses = {}, bool up = true) {
  Adapter a;
  a.name = name;
  a.description = description;
  a.if_type = type;
  a.up = up;
  a.ipv4 = std::move(addresses);
  return a;
}

}  // namespace

// Each text is an adapter's name and description joined by a space; tunnel-like names must be
// flagged under several interface types, while ordinary Wi-Fi and Ethernet adapters, including
// ones of type 6 like a VPN case, must not.
TEST(Networks, VpnRecognition) {
  struct Case {
    const char* text;
    std::uint32_t type;
    bool vpn;
  };
  const Case cases[] = {
      {"NordLynx NordLynx Tunnel", 6, true},
      {"wg0 wireguard", 6, true},
      {"Ethernet 3 TAP-Windows Adapter V9", 6, true},
      {"Local Area Connection Mullvad Tunnel", 71, true},
      {"ppp0 ", 23, true},
      {"tun0 tun", 53, true},
      {"gre1 ", 131, true},
      {"Wi-Fi Intel(R) Wi-Fi 6 AX200 160MHz", 71, false},
      {"Ethernet Realtek PCIe 2.5GbE", 6, false},
      {"eth0 e1000e", 6, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsVpnAdapter(c.text, c.type), c.vpn) << c.text;
}

// Seven adapters give three subnets in adapter order: Wi-Fi's nonzero address, Ethernet, and
// Wide's prefix-0 address. Wi-Fi's zero address and Wide's prefix-33 address give none, and the
// loopback and down adapters drop out without appearing in skipped, which names only the VPN and
// the type-1 adapter.
TEST(Networks, SubnetsAndSkippedAdapters) {
  const std::vector<Adapter> adapters = {
      adapter("NordLynx", "NordLynx Tunnel", 6, {{ip("10.5.0.2"), 32}}),
      adapter("Wi-Fi", "Intel(R) Wi-Fi 6 AX200 160MHz", 71, {{ip("192.168.1.5"), 24}, {0, 24}}),
      adapter("Ethernet", "Realtek PCIe 2.5GbE", 6, {{ip("10.0.0.7"), 24}}),
      adapter("Bluetooth", "Bluetooth Device", 1, {{ip("169.254.3.3"), 16}}),
      adapter("lo", "", 24, {{ip("127.0.0.1"), 8}}),
      adapter("Down", "Realtek", 6, {{ip("10.9.9.9"), 24}}, false),
      adapter("Wide", "veth", 6, {{ip("172.16.0.1"), 0}, {ip("172.16.0.2"), 33}}),
  };
  std::vector<std::string> skipped;
  const std::vector<Subnet> subnets = SubnetsFromAdapters(adapters, &skipped);
  ASSERT_EQ(subnets.size(), 3u);
  EXPECT_EQ(subnets[0].name, "Wi-Fi");
  EXPECT_EQ(subnets[0].address, ip("192.168.1.5"));
  EXPECT_EQ(subnets[0].broadcast, ip("192.168.1.255"));
  EXPECT_EQ(subnets[1].broadcast, ip("10.0.0.255"));
  EXPECT_EQ(subnets[2].broadcast, ip("255.255.255.255"));  // prefix 0: mask 0
  EXPECT_EQ(skipped, (std::vector<std::string>{"NordLynx (VPN)", "Bluetooth (type 1)"}));
  EXPECT_EQ(DescribeSubnets({subnets[0], subnets[1]}), "192.168.1.255 ('Wi-Fi'), 10.0.0.255 ('Ethernet')");
  // An empty list describes as the empty string, with no separator.
  EXPECT_EQ(DescribeSubnets({}), "");
}

// The cases pin the accepted form: "1" and "1234567" turn the sandbox on, while unset, empty, "0",
// an eight-digit value, a word and a leading space leave it off.
TEST(Networks, SandboxValues) {
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {{"1", true}, {"1234567", true},   {nullptr, false}, {"0", false},
                        {"", false}, {"12345678", false}, {"true", false},  {" 1", false}};
  // A null value is printed as "(unset)", since streaming a null char pointer is undefined.
  for (const Case& c : cases) EXPECT_EQ(NetSandboxFromValue(c.value), c.on) << (c.value ? c.value : "(unset)");
}

TEST(Networks, NeighbourRowsAndChoice) {
  const std::vector<std::uint8_t> console = {0xf0, 0xf0, 0xf0, 0, 0, 5};
  const std::vector<std::uint8_t> other = {2, 0, 0, 0, 0, 9};
  const std::vector<NeighbourRow> rows = {
      {ip("192.168.1.20"), console, NeighbourState::kStale},
      {ip("192.168.1.21"), console, NeighbourState::kIncomplete},
      {ip("192.168.1.22"), {}, NeighbourState::kReachable},
      {ip("192.168.1.30"), other, NeighbourState::kFailed},
      {ip("192.168.1.31"), other, NeighbourState::kNoArp},
      {ip("192.168.1.23"), console, NeighbourState::kReachable},
      {ip("192.168.1.24"), console, NeighbourState::kPermanent},
  };
  // Of seven rows three survive, in row order: the stale, reachable and permanent rows with a MAC.
  // Incomplete, failed, no-ARP and MAC-less rows are dropped; only the stale one is not fresh.
  const std::vector<NeighbourEntry> table = NeighbourTableFromRows(rows);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_FALSE(table[0].fresh);
  EXPECT_TRUE(table[1].fresh);

  const Mac mac = {0xf0, 0xf0, 0xf0, 0, 0, 5};
  EXPECT_EQ(FindNeighbourAddress(table, mac), "192.168.1.23");       // the reachable row after the stale one
  EXPECT_EQ(FindNeighbourAddress({table[0]}, mac), "192.168.1.20");  // only a stale row
  EXPECT_EQ(FindNeighbourAddress(table, Mac{}), "");                 // no MAC
  EXPECT_EQ(FindNeighbourAddress(table, Mac{2, 0, 0, 0, 0, 9}), "");
  // Lowercase hex, each byte padded to two digits.
  EXPECT_EQ(FormatMac(mac), "f0:f0:f0:00:00:05");
}

TEST(Networks, SystemReadersAnswer) {
  // This machine's own tables: the loopback adapter is there and of type 24;
  // the readers never fail loudly.
  const std::vector<Adapter> adapters = platform::list_adapters();
  bool loopback = false;
  for (const Adapter& a : adapters) loopback |= a.name == "lo" && a.if_type == platform::kIfTypeLoopback;
  EXPECT_TRUE(loopback);
  for (const Subnet& s : ListSubnets()) EXPECT_NE(s.address, 0u);
  for (const NeighbourEntry& e : ReadNeighbourTable()) EXPECT_TRUE(platform::parse_ipv4(e.address));
}

TEST(NetworkWatch, BurstOfChangesGivesOneRebuildAfterQuiet) {
  // Three changes within a second, then quiet: one rebuild, after a wait of
  // the full quiet period that follows the last change.
  std::vector<int> timeouts;
  int changes_left = 3;
  // The first three calls report a change, later ones a timeout, until more than four calls have
  // been made, which stops the wait.
  const auto wait = [&](int timeout_ms) {
    timeouts.push_back(timeout_ms);
    if (changes_left > 0) {
      changes_left--;
      return ChangeWait::kChanged;
    }
    return timeouts.size() > 4 ? ChangeWait::kStop : ChangeWait::kTimeout;
  };
  EXPECT_TRUE(WaitForQuietChange(wait));
  // Trace: the first wait has no deadline (-1) and sees a change; each change restarts a 2000 ms
  // quiet wait; calls two and three see changes and call four times out, so a rebuild is due.
  EXPECT_EQ(timeouts, (std::vector<int>{-1, 2000, 2000, 2000}));
  // The fifth call finds five recorded timeouts and answers stop, so no rebuild.
  EXPECT_FALSE(WaitForQuietChange(wait));  // stopped while waiting
}
