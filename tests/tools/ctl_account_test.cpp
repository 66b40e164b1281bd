// ostrel-ctl and the PSN account id playing needs: `link` without --account
// says none is kept and how to add one; `account` adds it alone to the store
// the launcher reads.
#include <gtest/gtest.h>

#include "../launcher/test_env.h"
#include "console_fixture.h"
#include "ctl.h"
#include "data_folder.h"
#include "line_child.h"
#include "link_store.h"
#include "platform/secret_vault.h"

using testing_support::LineChild;

namespace {

constexpr const char* kConsole = "127.0.4.20";
constexpr const char* kNoAccount =
    "no PSN account id is kept, and playing needs one: add it with \"ostrel-ctl account ID\"";

class CtlAccount : public testing_support::ConsoleFixture {};

}  // namespace

TEST(CtlAccountId, TakesHexadecimalOrTheLinkScreensBase64) {
  const std::array<std::uint8_t, 8> id = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(ctl::parse_account_id("0102030405060708"), id);
  EXPECT_EQ(ctl::parse_account_id("AQIDBAUGBwg="), id);
  for (const char* wrong : {"01020304050607", "010203040506070g", "AQIDBAUGBwg", "AQIDBAUGBw==", "AQIDBAUGBw!=", ""})
    EXPECT_FALSE(ctl::parse_account_id(wrong)) << wrong;
}

TEST_F(CtlAccount, LinkWithoutAnAccountSaysSoAndAccountAddsItAlone) {
  // The store's key goes to the file beside it, never to a session keyring.
  test_env::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  auto sim = console(kConsole, true, {"--host-id", "A0B1C2D3E4F8"});
  const std::string store = dir_ + "/registration.dat";

  LineChild link(CORVANE_TEST_CTL, {"--engine", CORVANE_TEST_ENGINE, "link", kConsole, kLinkPin, "--store", store});
  ASSERT_EQ(link.wait_exit(30000), 0);
  EXPECT_TRUE(link.wait_line("linked '"));
  EXPECT_TRUE(link.wait_line(kNoAccount));

  for (const char* wrong : {"AQIDBAUGBwg", "0102"}) {
    LineChild bad(CORVANE_TEST_CTL, {"account", wrong, "--store", store});
    EXPECT_EQ(bad.wait_exit(10000), 2) << wrong;
  }
  LineChild account(CORVANE_TEST_CTL, {"account", "AQIDBAUGBwg=", "--store", store});
  ASSERT_EQ(account.wait_exit(10000), 0);
  EXPECT_TRUE(account.wait_line("PSN account id kept in " + store + " for the 1 linked console"));

  platform::SecretVault vault(corvane::DataVaultOptions(dir_));
  corvane::LinkStore links;
  ASSERT_TRUE(corvane::LoadLinks(store, vault, links));
  EXPECT_TRUE(links.account_id_set);
  EXPECT_EQ(links.account_id, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_EQ(links.consoles.size(), 1u);

  // Kept now: linking again says nothing more about it.
  LineChild again(CORVANE_TEST_CTL, {"--engine", CORVANE_TEST_ENGINE, "link", kConsole, kLinkPin, "--store", store});
  ASSERT_EQ(again.wait_exit(30000), 0);
  EXPECT_TRUE(again.wait_line("linked '"));
  EXPECT_FALSE(again.wait_line(kNoAccount, 1000));
}
