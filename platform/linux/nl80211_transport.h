// The exchange of nl80211 requests and replies with the kernel: the one place
// the Wi-Fi state touches a socket, kept behind an interface so that recorded
// replies can stand in for a machine with Wi-Fi.
//
// Threads: one transport is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace platform::nl80211 {

class Transport {
 public:
  virtual ~Transport() = default;
  // The nl80211 family's generic netlink id, which requests carry as their type.
  virtual std::uint16_t family() const = 0;
  // Sends one request and returns every byte received for it, up to and
  // including the message that ends the reply; nothing when the socket fails
  // or the kernel does not answer in time.
  virtual std::optional<std::vector<std::uint8_t>> Exchange(std::span<const std::uint8_t> request) = 0;

  // Replies are told apart by the sequence number of their request, so each
  // request of a transport's life gets its own.
  std::uint32_t NextSequence() { return ++sequence_; }

 private:
  std::uint32_t sequence_ = 0;
};

using TransportOpener = std::function<std::unique_ptr<Transport>()>;

// A generic netlink socket bound to nl80211; null when the kernel has no
// nl80211 (no wireless stack loaded) or the socket cannot be opened.
std::unique_ptr<Transport> OpenTransport();

}  // namespace platform::nl80211
