/*
 * Decides which of the PC's adapters count for console discovery and turns their IPv4 addresses
 * into broadcast addresses, filters the system's neighbour rows into a MAC-to-address table, and
 * reads the sandbox switch once. Each rule is a pure function over platform rows, and a thin
 * wrapper only adds the system read.
 */
#include "networks.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/net_socket.h"
#include "platform/paths.h"

namespace ostrel {

namespace {

// Matched as substrings of the lower-cased text, so these must stay lower case; "NordLynx Tunnel"
// matches through "nordlynx".
constexpr std::string_view kVpnKeywords[] = {
    "vpn",      "wireguard",  "wintun",        "tap-windows", "tap adapter", "openvpn",
    "nordlynx", "tailscale",  "zerotier",      "proton",      "expressvpn",  "mullvad",
    "fortinet", "anyconnect", "globalprotect", "hamachi",     "radmin",
};

bool is_loopback_type(std::uint32_t t) {
  return t == platform::kIfTypeLoopback;
}

}  // namespace

bool IsVpnAdapter(std::string_view text, std::uint32_t if_type) {
  if (if_type == platform::kIfTypePpp || if_type == platform::kIfTypePropVirtual || if_type == platform::kIfTypeTunnel)
    return true;
  // Going through unsigned char keeps bytes above 127 from reaching tolower as negative values.
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(std::begin(kVpnKeywords), std::end(kVpnKeywords),
                     [&](std::string_view k) { return lower.find(k) != std::string::npos; });
}

std::vector<Subnet> SubnetsFromAdapters(const std::vector<platform::Adapter>& adapters,
                                        std::vector<std::string>* skipped) {
  std::vector<Subnet> subnets;
  for (const platform::Adapter& a : adapters) {
    // Down and loopback adapters are dropped without an entry in *skipped; only up adapters that
    // fail the type or VPN test are named there.
    if (!a.up || is_loopback_type(a.if_type)) continue;
    const bool vpn = IsVpnAdapter(a.name + " " + a.description, a.if_type);
    if (!vpn && (a.if_type == platform::kIfTypeEthernet || a.if_type == platform::kIfTypeWifi)) {
      for (const platform::AdapterAddressV4& v4 : a.ipv4) {
        // An address with an impossible prefix, or the all-zero address, is dropped without a
        // note.
        if (v4.prefix_length > 32 || v4.address_be == 0) continue;
        const std::uint32_t host_mask = v4.prefix_length == 0 ? 0xffffffffu : (0xffffffffu >> v4.prefix_length);
        // The mask is computed in host order and the address kept in network order.
        const std::uint32_t broadcast = v4.address_be | __builtin_bswap32(host_mask);
        subnets.push_back({a.name, v4.address_be, broadcast});
      }
    } else if (skipped) {
      skipped->push_back(vpn ? a.name + " (VPN)" : a.name + " (type " + std::to_string(a.if_type) + ")");
    }
  }
  return subnets;
}

std::vector<Subnet> ListSubnets(std::vector<std::string>* skipped) {
  return SubnetsFromAdapters(platform::list_adapters(), skipped);
}

std::string DescribeSubnets(const std::vector<Subnet>& subnets) {
  std::string text;
  for (const Subnet& s : subnets) {
    if (!text.empty()) text += ", ";
    text += platform::format_ipv4(s.broadcast) + " ('" + s.name + "')";
  }
  return text;
}

bool NetSandboxFromValue(const char* value) {
  // The value is read into an 8-byte buffer: longer values do not fit and
  // leave the sandbox off.
  return value && std::strlen(value) <= 7 && value[0] == '1';
}

bool NetSandbox() {
  // The local static is initialised once, on the first call, even when several threads reach it
  // together.
  static const bool sandbox = [] {
    const auto v = platform::env("OSE_NET_SANDBOX");
    return NetSandboxFromValue(v ? v->c_str() : nullptr);
  }();
  return sandbox;
}

std::vector<NeighbourEntry> NeighbourTableFromRows(const std::vector<platform::NeighbourRow>& rows) {
  using platform::NeighbourState;
  std::vector<NeighbourEntry> table;
  for (const platform::NeighbourRow& row : rows) {
    // Rows whose hardware address is not six bytes cannot match a Mac and are dropped.
    if (row.mac.size() != 6) continue;
    switch (row.state) {
      case NeighbourState::kReachable:
      case NeighbourState::kPermanent:
      case NeighbourState::kStale:
      case NeighbourState::kDelay:
      case NeighbourState::kProbe: break;
      // Every other state is left out; stale, delay and probe rows stay but are marked not fresh
      // below.
      default: continue;
    }
    NeighbourEntry e;
    e.address = platform::format_ipv4(row.address_be);
    std::copy(row.mac.begin(), row.mac.end(), e.mac.begin());
    e.fresh = row.state == NeighbourState::kReachable || row.state == NeighbourState::kPermanent;
    table.push_back(std::move(e));
  }
  return table;
}

std::vector<NeighbourEntry> ReadNeighbourTable() {
  return NeighbourTableFromRows(platform::read_neighbour_rows());
}

std::string FindNeighbourAddress(const std::vector<NeighbourEntry>& table, const Mac& mac) {
  if (mac == Mac{}) return {};
  const NeighbourEntry* stale = nullptr;
  for (const NeighbourEntry& e : table) {
    if (e.mac != mac) continue;
    if (e.fresh) return e.address;
    // Only the first stale match is remembered; a later fresh match still wins because the loop
    // keeps going.
    if (!stale) stale = &e;
  }
  return stale ? stale->address : std::string();
}

std::string FormatMac(const Mac& mac) {
  // The 17 characters of "aa:bb:cc:dd:ee:ff" plus the terminator fill the 18 bytes exactly; hex
  // digits come out lower case.
  char buf[18];
  std::snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return buf;
}

}  // namespace ostrel
