// Interim: no Wi-Fi is seen, and the streaming mode changes nothing.
#include "platform/wifi.h"

namespace platform {

struct WifiStreamingMode::State {
  bool on = false;
};

std::string ReadWifiDescription() {
  return {};
}

WifiStreamingMode::WifiStreamingMode() : state_(std::make_unique<State>()) {}
WifiStreamingMode::~WifiStreamingMode() = default;

std::string WifiStreamingMode::On() {
  return {};
}

std::string WifiStreamingMode::Off() {
  return {};
}

bool WifiStreamingMode::on() const {
  return state_->on;
}

}  // namespace platform
