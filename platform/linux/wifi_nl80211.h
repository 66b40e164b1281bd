// The Wi-Fi description and streaming mode over nl80211, given a transport:
// the logic behind platform/wifi.h, apart from the socket.
//
// Threads: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nl80211_transport.h"

namespace platform::nl80211 {

// "2.4 GHz", "5/6 GHz", or empty for no frequency or one outside both.
std::string WifiBand(std::optional<std::uint32_t> frequency_mhz);
// The signal as a quality from 0 to 100; no signal reads as 0.
unsigned SignalQuality(std::optional<int> dbm);
std::string FormatWifiDescription(const std::string& band, unsigned quality, std::uint64_t rx_kbps);

// The description of the first connected station interface, or empty.
std::string DescribeWifi(Transport& transport);

// Power saving off on every connected station interface while a stream runs,
// and each put back as it was afterwards.
class PowerSaveSwitch {
 public:
  explicit PowerSaveSwitch(TransportOpener open);
  PowerSaveSwitch(const PowerSaveSwitch&) = delete;
  PowerSaveSwitch& operator=(const PowerSaveSwitch&) = delete;
  ~PowerSaveSwitch();

  // The line to log, or empty when nothing was done.
  std::string On();
  std::string Off();
  bool on() const { return on_; }

 private:
  struct Held {
    std::uint32_t ifindex;
    std::uint32_t previous;
  };
  TransportOpener open_;
  std::unique_ptr<Transport> transport_;
  bool on_ = false;
  std::vector<Held> held_;
};

}  // namespace platform::nl80211
