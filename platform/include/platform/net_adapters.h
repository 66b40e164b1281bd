// The PC's network adapters and IPv4 neighbour table, as the system reports them.
// No filtering happens here: which adapters and rows count is the engine's rule.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/pipe_io.h"
#include "platform/unique_fd.h"

namespace platform {

// Interface type numbers as the engine's rules know them (IANA ifType).
inline constexpr std::uint32_t kIfTypeOther = 1;
inline constexpr std::uint32_t kIfTypeEthernet = 6;
inline constexpr std::uint32_t kIfTypePpp = 23;
inline constexpr std::uint32_t kIfTypeLoopback = 24;
inline constexpr std::uint32_t kIfTypePropVirtual = 53;
inline constexpr std::uint32_t kIfTypeWifi = 71;
inline constexpr std::uint32_t kIfTypeTunnel = 131;

struct AdapterAddressV4 {
  std::uint32_t address_be = 0;     // network order
  std::uint32_t prefix_length = 0;  // on-link prefix
};

struct Adapter {
  std::string name;         // friendly name (the interface name here)
  std::string description;  // driver or link kind, e.g. "wireguard", "tun", "e1000e"
  std::uint32_t if_type = kIfTypeOther;
  bool up = false;  // operationally up
  std::vector<AdapterAddressV4> ipv4;
};

// Every adapter with its IPv4 addresses; empty when the system cannot be asked.
std::vector<Adapter> list_adapters();

enum class NeighbourState { kIncomplete, kReachable, kStale, kDelay, kProbe, kFailed, kNoArp, kPermanent, kOther };

struct NeighbourRow {
  std::uint32_t address_be = 0;
  std::vector<std::uint8_t> mac;  // as long as the system's link-layer address
  NeighbourState state = NeighbourState::kOther;
};

// The IPv4 neighbour (ARP) table in the system's order; empty on failure.
std::vector<NeighbourRow> read_neighbour_rows();

// A subscription to IPv4 address and link changes.
class NetChangeSubscription {
 public:
  enum class Wait { kChanged, kTimeout, kCanceled, kError };

  // Invalid when the system refuses the subscription.
  static NetChangeSubscription open();
  bool valid() const { return fd_.valid(); }

  // Waits for at least one change (and swallows all that are queued), the
  // token's cancellation or the timeout (negative: no limit).
  Wait wait(int timeout_ms, const CancelToken& cancel);

 private:
  UniqueFd fd_;
};

}  // namespace platform
