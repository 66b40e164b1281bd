// The engine's view of the PC's own networks: which adapters count, their
// subnets, the network sandbox and the IPv4 neighbour table. The rules are
// plain functions over the system's raw answers, so they can be fed fixed data.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net_adapters.h"

namespace ostrel {

using Mac = std::array<std::uint8_t, 6>;

// One usable IPv4 address of an up adapter. Addresses in network order.
struct Subnet {
  std::string name;
  std::uint32_t address = 0;
  std::uint32_t broadcast = 0;
};

struct NeighbourEntry {
  std::string address;  // dotted IPv4
  Mac mac{};
  bool fresh = false;  // reachable or permanent
};

// True for PPP, proprietary virtual and tunnel adapters, and for any adapter
// whose "name description" text names a known VPN product.
bool IsVpnAdapter(std::string_view text, std::uint32_t if_type);

// The subnets of the adapters that count; adapters that are up but left out
// are named in *skipped (when given) as "name (VPN)" or "name (type N)".
std::vector<Subnet> SubnetsFromAdapters(const std::vector<platform::Adapter>& adapters,
                                        std::vector<std::string>* skipped);
// The same over the system's adapters, read afresh on every call.
std::vector<Subnet> ListSubnets(std::vector<std::string>* skipped = nullptr);

// "192.168.1.255 ('Wi-Fi'), 10.0.0.255 ('Ethernet')".
std::string DescribeSubnets(const std::vector<Subnet>& subnets);

// The sandbox rule for a value of OSE_NET_SANDBOX (null when it is not set).
bool NetSandboxFromValue(const char* value);
// Whether the network sandbox is on; read once, kept for the process's life.
bool NetSandbox();

// The rows that count, in table order.
std::vector<NeighbourEntry> NeighbourTableFromRows(const std::vector<platform::NeighbourRow>& rows);
std::vector<NeighbourEntry> ReadNeighbourTable();

// The address of the console with this MAC: the first fresh row, else the
// first stale one; empty for no match or the all-zero MAC.
std::string FindNeighbourAddress(const std::vector<NeighbourEntry>& table, const Mac& mac);

std::string FormatMac(const Mac& mac);

}  // namespace ostrel
