// The Wi-Fi description and streaming mode over nl80211, fed with recorded
// netlink replies: no machine here has Wi-Fi.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <utility>

#include "nl80211_message.h"
#include "nl80211_transport.h"
#include "platform/wifi.h"
#include "wifi_nl80211.h"

namespace {

using namespace platform::nl80211;

// family() reports the same id the fixtures were recorded with, so requests and recorded replies
// agree on it.
constexpr std::uint16_t kFamily = 0x22;  // the id the fixtures carry

// A fixture: hex bytes, "#" to the end of a line is a comment.
std::vector<std::uint8_t> Fixture(const std::string& name) {
  // CORVANE_WIFI_FIXTURES names the fixture folder. A missing file fails the expectation and
  // yields no bytes.
  std::ifstream in(std::string(CORVANE_WIFI_FIXTURES) + "/" + name);
  EXPECT_TRUE(in) << name;
  std::vector<std::uint8_t> bytes;
  std::string line;
  while (std::getline(in, line)) {
    // Everything from '#' on is dropped, and each whitespace-separated word is read as one hex
    // byte; a word stoul cannot parse throws.
    std::istringstream words(line.substr(0, line.find('#')));
    std::string word;
    while (words >> word) bytes.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
  }
  return bytes;
}

// Answers each request with the fixture recorded for its command and
// interface index; SET_POWER_SAVE is acknowledged, or refused for the indexes
// in refuse, and written down in sets.
struct Script {
  // Keyed by command and interface index. Requests without an IFINDEX attribute are looked up with
  // index 0, which is how the interface dumps are keyed.
  std::map<std::pair<std::uint8_t, std::uint32_t>, std::vector<std::uint8_t>> replies;
  std::vector<std::uint32_t> refuse;
  // Each SET_POWER_SAVE as (interface index, requested state), in the order asked, whether refused
  // or not.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sets;

  void Reply(std::uint8_t cmd, std::uint32_t ifindex, const std::string& fixture) {
    replies[{cmd, ifindex}] = Fixture(fixture);
  }
};

class ScriptedTransport final : public Transport {
 public:
  explicit ScriptedTransport(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  std::uint16_t family() const override { return kFamily; }

  // Parses the request and checks two things: it is flagged as a request, and it is a dump exactly
  // for the three dump commands. It then answers from the script; a command and index pair with no
  // recorded reply gets no answer, as a failed exchange would.
  std::optional<std::vector<std::uint8_t>> Exchange(std::span<const std::uint8_t> bytes) override {
    const auto request = ParseRequest(bytes);
    EXPECT_TRUE(request);
    if (!request) return std::nullopt;
    // ~0u marks a missing PS_STATE, so a SET_POWER_SAVE without one shows up in sets with that
    // value.
    std::uint32_t ifindex = 0, ps_state = ~0u;
    for (const U32Attribute& a : request->attributes) {
      if (a.type == NL80211_ATTR_IFINDEX) ifindex = a.value;
      if (a.type == NL80211_ATTR_PS_STATE) ps_state = a.value;
    }
    const bool dump = request->cmd == NL80211_CMD_GET_INTERFACE || request->cmd == NL80211_CMD_GET_STATION ||
                      request->cmd == NL80211_CMD_GET_SCAN;
    EXPECT_EQ((request->flags & NLM_F_DUMP) == NLM_F_DUMP, dump) << int{request->cmd};
    EXPECT_TRUE(request->flags & NLM_F_REQUEST);
    if (request->cmd == NL80211_CMD_SET_POWER_SAVE) {
      script_->sets.emplace_back(ifindex, ps_state);
      const bool refused = std::find(script_->refuse.begin(), script_->refuse.end(), ifindex) != script_->refuse.end();
      // The attempt is recorded before it is answered, so refused requests appear in sets too.
      return Fixture(refused ? "eperm.hex" : "ack.hex");
    }
    const auto it = script_->replies.find({request->cmd, ifindex});
    if (it == script_->replies.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::shared_ptr<Script> script_;
};

// Each call builds a fresh transport over the given script, so a case sees only the replies in its
// own script.
std::string Describe(const std::shared_ptr<Script>& script) {
  ScriptedTransport transport(script);
  return DescribeWifi(transport);
}

TEST(Wifi, BandQualityAndTheDescriptionsFormat) {
  const std::pair<std::optional<std::uint32_t>, std::string> bands[] = {
      {2412, "2.4 GHz"}, {2484, "2.4 GHz"}, {5180, "5/6 GHz"},
      {5825, "5/6 GHz"}, {5955, "5/6 GHz"},  // 6 GHz channel 1: the number collides with 2.4 GHz channel 1
      {7115, "5/6 GHz"}, {58320, ""},       {std::nullopt, ""},
  };
  // In this table 2484 MHz is still 2.4 GHz and 5955 MHz already counts as 5/6 GHz. A frequency
  // above both ranges, or no frequency, gives an empty band.
  for (const auto& [mhz, band] : bands) EXPECT_EQ(WifiBand(mhz), band) << mhz.value_or(0);

  const std::pair<std::optional<int>, unsigned> qualities[] = {
      {-110, 0}, {-100, 0}, {-99, 2}, {-75, 50}, {-55, 90}, {-51, 98}, {-50, 100}, {-20, 100}, {std::nullopt, 0},
  };
  // The table fits 2 × (dBm + 100) held to 0..100: -75 gives 50, -55 gives 90, -99 gives 2, and no
  // signal reads as 0.
  for (const auto& [dbm, quality] : qualities) EXPECT_EQ(SignalQuality(dbm), quality) << dbm.value_or(0);

  EXPECT_EQ(FormatWifiDescription("2.4 GHz", 90, 144400), "Wi-Fi 2.4 GHz, signal 90%, 144 Mbps");
  // The rate is divided by 1000 and truncated (144400 gives 144, 999 gives 0). An empty band is
  // printed as it is, leaving "Wi-Fi ,".
  EXPECT_EQ(FormatWifiDescription("", 58, 999), "Wi-Fi , signal 58%, 0 Mbps");
}

TEST(Wifi, DescribesTheFirstConnectedStationFromRecordedReplies) {
  struct Case {
    const char* what;
    std::vector<std::tuple<std::uint8_t, std::uint32_t, std::string>> replies;
    std::string description;
  };
  const auto kIface = NL80211_CMD_GET_INTERFACE, kStation = NL80211_CMD_GET_STATION, kScan = NL80211_CMD_GET_SCAN;
  // Only the listed command and index pairs are answered. In the monitor case the description
  // comes from interface 4, the one with a connected station, and its band from the scan reply;
  // without that scan, as in the next case, the band is empty. Refused or truncated replies, or no
  // answer at all, give an empty description.
  const Case cases[] = {
      {"2.4 GHz",
       {{kIface, 0, "iface_2437.hex"}, {kStation, 3, "station_55dbm_144mbit.hex"}},
       "Wi-Fi 2.4 GHz, signal 90%, 144 Mbps"},
      {"5 GHz, 16-bit rate",
       {{kIface, 0, "iface_5180.hex"}, {kStation, 3, "station_71dbm_866mbit.hex"}},
       "Wi-Fi 5/6 GHz, signal 58%, 866 Mbps"},
      {"6 GHz channel 1",
       {{kIface, 0, "iface_5955.hex"}, {kStation, 3, "station_55dbm_144mbit.hex"}},
       "Wi-Fi 5/6 GHz, signal 90%, 144 Mbps"},
      // The monitor is answered as if it had a station, to show it is skipped.
      {"monitor and idle station skipped, frequency from the associated BSS",
       {{kIface, 0, "iface_three.hex"},
        {kStation, 5, "station_55dbm_144mbit.hex"},
        {kStation, 3, "station_none.hex"},
        {kStation, 4, "station_71dbm_866mbit.hex"},
        {kScan, 4, "scan_associated_5955.hex"}},
       "Wi-Fi 5/6 GHz, signal 58%, 866 Mbps"},
      {"no frequency anywhere",
       {{kIface, 0, "iface_three.hex"}, {kStation, 4, "station_71dbm_866mbit.hex"}},
       "Wi-Fi , signal 58%, 866 Mbps"},
      {"not associated", {{kIface, 0, "iface_2437.hex"}, {kStation, 3, "station_none.hex"}}, ""},
      {"station information truncated", {{kIface, 0, "iface_2437.hex"}, {kStation, 3, "station_truncated.hex"}}, ""},
      {"station query refused", {{kIface, 0, "iface_2437.hex"}, {kStation, 3, "eperm.hex"}}, ""},
      {"interface dump refused", {{kIface, 0, "eperm.hex"}}, ""},
      {"no answer at all", {}, ""},
  };
  for (const Case& c : cases) {
    auto script = std::make_shared<Script>();
    for (const auto& [cmd, ifindex, fixture] : c.replies) script->Reply(cmd, ifindex, fixture);
    EXPECT_EQ(Describe(script), c.description) << c.what;
  }
}

// A reply cut anywhere is incomplete and describes nothing; run under
// AddressSanitizer this also shows that no cut is read past.
TEST(Wifi, ReplyCutAnywhereDescribesNothing) {
  const auto iface = Fixture("iface_2437.hex");
  const auto station = Fixture("station_55dbm_144mbit.hex");
  for (const bool cut_station : {false, true}) {
    const auto& whole = cut_station ? station : iface;
    // n runs from 0 to one byte short of the whole reply. Every proper prefix of the interface
    // reply, then of the station reply, is tried while the other reply stays whole.
    for (std::size_t n = 0; n < whole.size(); ++n) {
      auto script = std::make_shared<Script>();
      script->Reply(NL80211_CMD_GET_INTERFACE, 0, "iface_2437.hex");
      script->Reply(NL80211_CMD_GET_STATION, 3, "station_55dbm_144mbit.hex");
      // A heap copy of exactly n bytes, so that a read past it is caught.
      script->replies[{cut_station ? NL80211_CMD_GET_STATION : NL80211_CMD_GET_INTERFACE, cut_station ? 3 : 0}] =
          std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_EQ(Describe(script), "") << (cut_station ? "station" : "interface") << " cut at " << n;
    }
  }
}

TEST(Wifi, AttributeReaderStopsAtAnAttributeThatDoesNotFit) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    int attributes;
    bool ok;
  };
  // Each attribute starts with a 16-bit little-endian length that counts its 4-byte header, then a
  // 16-bit type. In the first case the second attribute's length 5 ends exactly at the last byte,
  // with no padding after it.
  const Case cases[] = {
      {"two, the last unpadded", {8, 0, 3, 0, 1, 0, 0, 0, 5, 0, 7, 0, 0xc9}, 2, true},
      {"empty payload", {4, 0, 1, 0}, 1, true},
      {"length below the header", {3, 0, 1, 0, 8, 0, 3, 0, 1, 0, 0, 0}, 0, false},
      {"length past the end", {8, 0, 3, 0, 1, 0, 0, 0, 12, 0, 3, 0, 1, 0, 0, 0}, 1, false},
      {"header cut", {8, 0, 3, 0, 1, 0, 0, 0, 8, 0}, 1, false},
  };
  for (const Case& c : cases) {
    AttributeReader r(c.bytes);
    Attribute a;
    int n = 0;
    while (r.Next(a)) ++n;
    EXPECT_EQ(n, c.attributes) << c.what;
    // Next returns false both at a clean end and at an attribute that does not fit; ok() tells the
    // two apart. Attributes read before the bad one still count.
    EXPECT_EQ(r.ok(), c.ok) << c.what;
  }
  // A value shorter than its type is no value.
  const std::uint8_t two[] = {1, 0};
  EXPECT_FALSE(AttributeU32(Attribute{NL80211_ATTR_IFINDEX, two}));
}

// Two connected stations with power saving on; the second refuses the change.
std::shared_ptr<Script> TwoStations() {
  auto script = std::make_shared<Script>();
  script->Reply(NL80211_CMD_GET_INTERFACE, 0, "iface_three.hex");
  script->Reply(NL80211_CMD_GET_STATION, 3, "station_55dbm_144mbit.hex");
  script->Reply(NL80211_CMD_GET_STATION, 4, "station_71dbm_866mbit.hex");
  script->Reply(NL80211_CMD_GET_POWER_SAVE, 3, "power_save_enabled.hex");
  script->Reply(NL80211_CMD_GET_POWER_SAVE, 4, "power_save_enabled.hex");
  return script;
}

// The opener hands out a new transport over the same script each time it is called, so every
// transport the switch opens records into one sets list.
TransportOpener Opener(const std::shared_ptr<Script>& script) {
  return [script] { return std::make_unique<ScriptedTransport>(script); };
}

TEST(WifiStreamingMode, TurnsPowerSavingOffAndPutsBackWhatItChanged) {
  using Sets = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  auto script = TwoStations();
  // Interface 4 refuses, so On reports a partial success while both attempts are still recorded.
  script->refuse = {4};
  PowerSaveSwitch mode(Opener(script));

  EXPECT_EQ(mode.On(), "Wi-Fi streaming mode on (partly refused)");
  EXPECT_TRUE(mode.on());
  EXPECT_EQ(script->sets, (Sets{{3, NL80211_PS_DISABLED}, {4, NL80211_PS_DISABLED}}));
  // A second On while the mode is on sends nothing, so sets stays at two entries.
  EXPECT_EQ(mode.On(), "");  // already on: nothing asked again
  EXPECT_EQ(script->sets.size(), 2u);

  // Only the interface that took the change is put back.
  EXPECT_EQ(mode.Off(), "Wi-Fi streaming mode off");
  EXPECT_FALSE(mode.on());
  // Off sends PS_ENABLED only to interface 3, because interface 4 refused the change and has
  // nothing to be put back.
  EXPECT_EQ(script->sets, (Sets{{3, NL80211_PS_DISABLED}, {4, NL80211_PS_DISABLED}, {3, NL80211_PS_ENABLED}}));
  EXPECT_EQ(mode.Off(), "");
}

TEST(WifiStreamingMode, RefusedRestoreIsReportedAndDestructionTurnsItOff) {
  auto script = TwoStations();
  {
    PowerSaveSwitch mode(Opener(script));
    EXPECT_EQ(mode.On(), "Wi-Fi streaming mode on");
    // Refusing 4 only now makes Off report a partial refusal. Calling On again with nothing
    // refused disables power saving on both interfaces.
    script->refuse = {4};
    EXPECT_EQ(mode.Off(), "Wi-Fi streaming mode off (partly refused)");
    script->refuse.clear();
    EXPECT_EQ(mode.On(), "Wi-Fi streaming mode on");
    // Clearing sets here leaves only what the destructor sends at the end of the block.
    script->sets.clear();
  }
  // Destruction acts like Off: it sends one set to each interface that had taken the change.
  EXPECT_EQ(script->sets.size(), 2u);  // both restored when the mode went away
}

TEST(WifiStreamingMode, WithoutNl80211StaysOff) {
  // An opener that returns no transport, as on a system without nl80211: On does nothing and the
  // mode never turns on.
  PowerSaveSwitch mode([] { return std::unique_ptr<Transport>(); });
  EXPECT_EQ(mode.On(), "");
  EXPECT_FALSE(mode.on());
  EXPECT_EQ(mode.Off(), "");
}

// A network interface with a wireless entry under /sys/class/net counts as Wi-Fi. Errors go to ec,
// so a missing folder reads as no Wi-Fi.
bool HasWirelessInterface() {
  std::error_code ec;
  for (const auto& link : std::filesystem::directory_iterator("/sys/class/net", ec)) {
    if (std::filesystem::exists(link.path() / "wireless", ec)) return true;
  }
  return false;
}

// The real calls on a machine without Wi-Fi answer empty (the time they took
// is printed, not judged). A machine with Wi-Fi is left alone: the streaming
// mode would change its adapter.
TEST(Wifi, MachineWithoutWifiReadsAsCable) {
  if (HasWirelessInterface()) GTEST_SKIP() << "this machine has a wireless interface";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::ReadWifiDescription(), "");
  platform::WifiStreamingMode mode;
  const std::string line = mode.On();
  const bool was_on = mode.on();
  // On may or may not turn the mode on here, so the expected Off line follows what on() reported.
  EXPECT_EQ(mode.Off(), was_on ? "Wi-Fi streaming mode off" : "");
  std::cout << "ReadWifiDescription and streaming mode took "
            << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count()
            << " ms; On said \"" << line << "\"\n";
}

}  // namespace
