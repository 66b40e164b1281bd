#include "wifi_nl80211.h"

#include <linux/nl80211.h>

#include <cerrno>
#include <cstdio>

#include "nl80211_message.h"

namespace platform::nl80211 {

namespace {

// A whole reply that ended normally; nothing when the exchange failed, the
// bytes do not parse, or the kernel answered with an error (in error, if
// given).
std::optional<Reply> Ask(Transport& transport, std::uint8_t cmd, bool dump, std::span<const U32Attribute> attributes,
                         int* error = nullptr) {
  const auto bytes =
      transport.Exchange(BuildRequest(transport.family(), cmd, dump, transport.NextSequence(), attributes));
  if (!bytes) return std::nullopt;
  auto reply = Reply::Parse(*bytes);
  if (!reply || !reply->complete()) return std::nullopt;
  if (reply->error() != 0) {
    if (error) *error = reply->error();
    return std::nullopt;
  }
  return reply;
}

std::optional<std::vector<Interface>> Interfaces(Transport& transport) {
  const auto reply = Ask(transport, NL80211_CMD_GET_INTERFACE, true, {});
  if (!reply) return std::nullopt;
  return ParseInterfaces(*reply);
}

// The access point a station interface is associated with; none for any
// other interface, or one that is not connected.
std::optional<Station> AssociatedStation(Transport& transport, const Interface& iface) {
  if (iface.iftype != NL80211_IFTYPE_STATION) return std::nullopt;
  const U32Attribute index[] = {{NL80211_ATTR_IFINDEX, iface.ifindex}};
  const auto reply = Ask(transport, NL80211_CMD_GET_STATION, true, index);
  if (!reply) return std::nullopt;
  return FirstStation(*reply);
}

// Drivers that cannot tell their channel through the interface still mark
// the BSS they are associated with in the scan results.
std::optional<std::uint32_t> Frequency(Transport& transport, const Interface& iface) {
  if (iface.frequency_mhz) return iface.frequency_mhz;
  const U32Attribute index[] = {{NL80211_ATTR_IFINDEX, iface.ifindex}};
  const auto reply = Ask(transport, NL80211_CMD_GET_SCAN, true, index);
  if (!reply) return std::nullopt;
  return AssociatedFrequency(*reply);
}

bool SetPowerSave(Transport& transport, std::uint32_t ifindex, std::uint32_t state, int* error) {
  const U32Attribute attributes[] = {{NL80211_ATTR_IFINDEX, ifindex}, {NL80211_ATTR_PS_STATE, state}};
  return Ask(transport, NL80211_CMD_SET_POWER_SAVE, false, attributes, error).has_value();
}

std::string ModeLine(const char* state, bool refused) {
  return std::string("Wi-Fi streaming mode ") + state + (refused ? " (partly refused)" : "");
}

}  // namespace

std::string WifiBand(std::optional<std::uint32_t> frequency_mhz) {
  if (!frequency_mhz) return {};
  const std::uint32_t f = *frequency_mhz;
  if (f >= 2400 && f <= 2500) return "2.4 GHz";
  // The 5 GHz band (with the 4.9 GHz channels below it) and the 6 GHz band up
  // to 7125 MHz. Going by the frequency rather than the channel number matters
  // here: 6 GHz channels are numbered from 1 again, like 2.4 GHz ones.
  if (f >= 4900 && f <= 7125) return "5/6 GHz";
  return {};
}

unsigned SignalQuality(std::optional<int> dbm) {
  // The linear mapping by which Windows' WLAN API turns an RSSI into its
  // signal quality: -100 dBm or below is 0, -50 dBm or above is 100.
  if (!dbm || *dbm <= -100) return 0;
  if (*dbm >= -50) return 100;
  return static_cast<unsigned>(2 * (*dbm + 100));
}

std::string FormatWifiDescription(const std::string& band, unsigned quality, std::uint64_t rx_kbps) {
  char text[96];
  std::snprintf(text, sizeof text, "Wi-Fi %s, signal %lu%%, %lu Mbps", band.c_str(),
                static_cast<unsigned long>(quality), static_cast<unsigned long>(rx_kbps / 1000));
  return text;
}

std::string DescribeWifi(Transport& transport) {
  const auto interfaces = Interfaces(transport);
  if (!interfaces) return {};
  for (const Interface& iface : *interfaces) {
    const auto station = AssociatedStation(transport, iface);
    if (!station) continue;
    return FormatWifiDescription(WifiBand(Frequency(transport, iface)), SignalQuality(station->signal_dbm),
                                 station->rx_kbps);
  }
  return {};
}

PowerSaveSwitch::PowerSaveSwitch(TransportOpener open) : open_(std::move(open)) {}

PowerSaveSwitch::~PowerSaveSwitch() {
  Off();
}

// Windows pairs its streaming mode with turning background scans off. nl80211
// has no per-interface switch for that which an unprivileged program could
// set (scanning is the supplicant's to schedule), so only power saving is
// applied here, and the missing half is not counted as a refusal.
std::string PowerSaveSwitch::On() {
  if (on_) return {};
  transport_ = open_();
  if (!transport_) return {};
  bool refused = false;
  const auto interfaces = Interfaces(*transport_);
  if (!interfaces) refused = true;
  for (const Interface& iface : interfaces.value_or(std::vector<Interface>{})) {
    if (!AssociatedStation(*transport_, iface)) continue;
    const U32Attribute index[] = {{NL80211_ATTR_IFINDEX, iface.ifindex}};
    const auto reply = Ask(*transport_, NL80211_CMD_GET_POWER_SAVE, false, index);
    const auto previous = reply ? PowerSaveState(*reply) : std::nullopt;
    // Without the state we could not put it back, so it is left alone.
    if (!previous) {
      refused = true;
      continue;
    }
    if (*previous == NL80211_PS_DISABLED) continue;
    if (SetPowerSave(*transport_, iface.ifindex, NL80211_PS_DISABLED, nullptr)) {
      held_.push_back({iface.ifindex, *previous});
    } else {
      // Most often EPERM: setting needs CAP_NET_ADMIN.
      refused = true;
    }
  }
  on_ = true;
  return ModeLine("on", refused);
}

std::string PowerSaveSwitch::Off() {
  if (!transport_) return {};
  std::string line;
  if (on_) {
    bool refused = false;
    for (const Held& h : held_) {
      int error = 0;
      // An adapter unplugged meanwhile has nothing left to restore.
      if (!SetPowerSave(*transport_, h.ifindex, h.previous, &error) && error != -ENODEV) refused = true;
    }
    line = ModeLine("off", refused);
  }
  held_.clear();
  transport_.reset();
  on_ = false;
  return line;
}

}  // namespace platform::nl80211
