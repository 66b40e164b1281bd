// The PC's Wi-Fi through nl80211 (generic netlink).
#include "platform/wifi.h"

#include "wifi_nl80211.h"

namespace platform {

struct WifiStreamingMode::State {
  // The switch opens its own transport through this opener each time it is turned on.
  nl80211::PowerSaveSwitch power_save{nl80211::OpenTransport};
};

std::string ReadWifiDescription() {
  const auto transport = nl80211::OpenTransport();
  // Without a transport the description is empty, as with no connected interface.
  if (!transport) return {};
  return nl80211::DescribeWifi(*transport);
}

WifiStreamingMode::WifiStreamingMode() : state_(std::make_unique<State>()) {}
WifiStreamingMode::~WifiStreamingMode() = default;

std::string WifiStreamingMode::On() {
  return state_->power_save.On();
}

std::string WifiStreamingMode::Off() {
  return state_->power_save.Off();
}

bool WifiStreamingMode::on() const {
  return state_->power_save.on();
}

}  // namespace platform
