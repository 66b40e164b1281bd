// The console list reply's rules: PS5 consoles before PS4 ones, names cut at
// a zero byte, and an error text only when the PS5 list failed and nothing
// was found (an account with only PS4 consoles answers 0 without one).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "psn_device_list.h"

namespace {

using namespace quorin;

QuorinDeviceInfo device(const std::string& name, QuorinHolepunchConsoleType type, bool remote_play) {
  QuorinDeviceInfo d;
  d.name = name;
  d.type = type;
  d.remote_play_enabled = remote_play;
  d.device_id.fill(static_cast<std::uint8_t>(name.size()));
  return d;
}

TEST(PsnDeviceListReply, OrderNamesAndErrorText) {
  struct Case {
    const char* name;
    QuorinError ps5_error;
    std::vector<QuorinDeviceInfo> ps5, ps4;
    std::string error;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"a PS5 and a PS4",
       QUORIN_ERR_SUCCESS,
       {device("Living Room", QUORIN_HOLEPUNCH_CONSOLE_PS5, true)},
       {device("Den", QUORIN_HOLEPUNCH_CONSOLE_PS4, false)},
       "",
       {"Living Room", "Den"}},
      {"only PS4 consoles on the account", QUORIN_ERR_SUCCESS, {}, {}, "", {}},
      {"an expired token", QUORIN_ERR_HTTP_NONOK, {}, {}, "PSN device list failed: Unknown", {}},
      {"no network", QUORIN_ERR_NETWORK, {}, {}, "PSN device list failed: Network error", {}},
      {"a failed PS5 list but a PS4 found",
       QUORIN_ERR_NETWORK,
       {},
       {device("Den", QUORIN_HOLEPUNCH_CONSOLE_PS4, true)},
       "",
       {"Den"}},
      {"a name with a zero byte",
       QUORIN_ERR_SUCCESS,
       {device(std::string("Play\0room", 9), QUORIN_HOLEPUNCH_CONSOLE_PS5, true)},
       {},
       "",
       {"Play"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ostrel::PsnDeviceListReply reply = ostrel::psn_device_list_reply(7, c.ps5_error, c.ps5, c.ps4);
    EXPECT_EQ(reply.request, 7u);
    EXPECT_EQ(reply.error, c.error);
    ASSERT_EQ(reply.devices.size(), c.names.size());
    for (std::size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(reply.devices[i].name, c.names[i]);
    if (!reply.devices.empty()) {
      EXPECT_EQ(reply.devices.front().ps5, !c.ps5.empty());
    }
  }
}

}  // namespace
