// The owner's path through the screens, with the real engine and the
// simulated console on loopback: the search shows the console's card, the
// link screen links it with its code (registration.dat written), and
// "Wake & play" wakes it from rest mode and moves on to connecting as soon
// as the search sees it ready. Driven by synthetic SDL input events.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "engine_driver.h"
#include "kit.h"
#include "line_child.h"
#include "link_store.h"
#include "media_bridge.h"
#include "platform/secret_vault.h"
#include "screens.h"
#include "test_keys.h"
#include "ui_run_frames.h"
#include "ui_test_support.h"

using namespace corvane;
using testing_support::LineChild;
using ui_test::Key;
using ui_test::Typed;

namespace {

constexpr const char* kConsole = "127.0.0.61";
constexpr const char* kCode = "12345678";

class OwnerPath : public testing::Test {
 protected:
  void SetUp() override {
    keys_ = testing_support::make_test_keys();
    ASSERT_FALSE(keys_.empty());
    dir_ = keys_.substr(0, keys_.find_last_of('/'));
    setenv("OSE_KEY_FILE", keys_.c_str(), 1);
    setenv("OSE_NET_SANDBOX", "1", 1);
    ASSERT_NE(screen_.get(), nullptr);
    ASSERT_TRUE(kit_.Start());
  }
  void TearDown() override {
    screens_.reset();
    engine_.Shutdown(2000);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Runs frames (engine messages first, as the main loop does) until pred holds.
  template <typename Pred>
  bool RunUntil(Pred pred, int timeout_ms, const std::vector<SDL_Event>& events = {}) {
    return ui_test::RunFramesUntil(engine_, *screens_, pred, timeout_ms, events);
  }

  std::string keys_, dir_;
  ui_test::OffscreenRenderer screen_{480, 270};
  ui::Kit kit_{screen_.get(), nullptr};
  EngineDriver engine_{false, [this](const std::string& t) { kit_.ShowToast(t, ui::palette::kError); }};
  std::unique_ptr<Screens> screens_;
};

TEST_F(OwnerPath, FindLinkWakeAndConnect) {
  LineChild sim(CORVANE_TEST_CONSOLE_SIM,
                {"--kind",          "ps5",          "--bind",  kConsole,  "--port",       "9302",
                 "--keys",          keys_,          "--pin",   kCode,     "--link-state", dir_ + "/console.state",
                 "--host-id",       "A0B1C2D3E4F6", "--state", "standby", "--name",       "Test PS5",
                 "--wake-delay-ms", "500"});
  ASSERT_TRUE(sim.wait_line("listening on"));

  LauncherSettings settings;
  LinkStore links;
  platform::SecretVault::Options vo;
  vo.key_file = dir_ + "/protect.key";
  vo.use_keyring = false;
  platform::SecretVault vault(vo);
  ScreensEnv env;
  env.settings = &settings;
  env.links = &links;
  env.engine = &engine_;
  env.vault = &vault;
  env.links_path = dir_ + "/registration.dat";
  env.owner_offered = true;
  settings.hardware_decode = false;
  ScreensServices services;
  services.media = std::make_unique<LauncherMedia>(screen_.get(), &settings);
  screens_ = std::make_unique<Screens>(kit_, std::move(env), std::move(services));
  ASSERT_TRUE(engine_.Start(CORVANE_TEST_ENGINE));
  ASSERT_TRUE(RunUntil([&] { return engine_.ready(); }, 10000));

  // Owner access from the sign-in screen.
  screens_->SetScreen(kSignIn);
  kit_.FocusNext("signin.owner");
  ASSERT_TRUE(RunUntil([&] { return kit_.focused() == "signin.owner"; }, 2000));
  ASSERT_TRUE(RunUntil([&] { return screens_->screen() == kHome; }, 2000, {Key(SDLK_RETURN)}));

  // The console on this PC's loopback is searched for directly.
  engine_.SetWatchAddresses({kConsole});
  ASSERT_TRUE(engine_.SendWatchList());
  ASSERT_TRUE(RunUntil([&] { return !screens_->cards().empty(); }, 10000));
  const ConsoleEntry card = screens_->cards().front();
  EXPECT_EQ(card.name, "Test PS5");
  EXPECT_EQ(card.state, kStateRest);
  EXPECT_FALSE(card.remote);

  // "Link this PS5" opens the link screen; account id and code, then Link.
  kit_.FocusNext("home.play");
  ASSERT_TRUE(RunUntil([&] { return kit_.focused() == "home.play"; }, 2000));
  ASSERT_TRUE(RunUntil([&] { return screens_->screen() == kLink; }, 2000, {Key(SDLK_RETURN)}));
  ASSERT_TRUE(RunUntil([&] { return kit_.focused() == "link.account"; }, 2000));
  RunUntil([] { return false; }, 50, {Typed("AQIDBAUGBwg=")});
  kit_.FocusNext("link.code");
  ASSERT_TRUE(RunUntil([&] { return kit_.focused() == "link.code"; }, 2000));
  RunUntil([] { return false; }, 50, {Typed(kCode)});
  kit_.FocusNext("link.go");
  ASSERT_TRUE(RunUntil([&] { return kit_.focused() == "link.go"; }, 2000));
  ASSERT_TRUE(RunUntil([&] { return screens_->screen() == kHome; }, 20000, {Key(SDLK_RETURN)}))
      << screens_->link_status();
  EXPECT_EQ(kit_.toast_text(), "Linked with Test PS5.");
  ASSERT_EQ(links.consoles.size(), 1u);
  EXPECT_EQ(ConsoleId(links.consoles[0].mac), "A0B1C2D3E4F6");
  LinkStore stored;
  ASSERT_TRUE(LoadLinks(dir_ + "/registration.dat", vault, stored));
  ASSERT_EQ(stored.consoles.size(), 1u);
  EXPECT_TRUE(stored.account_id_set);

  // "Wake & play": waking, then connecting once the search sees it ready.
  engine_.SetWatchAddresses({kConsole});
  engine_.SendWatchList();
  ASSERT_TRUE(RunUntil([&] { return !screens_->cards().empty(); }, 10000));
  kit_.FocusNext("home.play");
  ASSERT_TRUE(RunUntil([&] { return kit_.focused() == "home.play"; }, 2000));
  ASSERT_TRUE(RunUntil([&] { return screens_->play_state() == kWaking; }, 2000, {Key(SDLK_RETURN)}));
  EXPECT_EQ(screens_->screen(), kStream);
  EXPECT_EQ(screens_->status(), "Waking the PS5 from rest mode");
  ASSERT_TRUE(RunUntil([&] { return screens_->play_state() != kWaking; }, 15000));
  EXPECT_EQ(screens_->status(), "Connecting to Test PS5");

  // Cancel on the connecting screen ends the session and comes home.
  ASSERT_TRUE(RunUntil([&] { return screens_->screen() == kHome; }, 8000, {Key(SDLK_ESCAPE)}));
  EXPECT_EQ(screens_->play_state(), kIdle);
}

}  // namespace
