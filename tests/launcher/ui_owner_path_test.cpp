// The owner's path through the screens, with the real engine and the
// simulated console on loopback: the search shows the console's card, the
// link screen links it with its code (registration.dat written), "Wake &
// play" wakes it from rest mode and connects as soon as the search sees it
// ready, the PIN prompt takes the console's login PIN, the stream shows the
// console's picture (its frame-number strip read back from the renderer),
// holding L3 + R3 opens the in-stream menu, and "End session" comes home.
// Driven by synthetic SDL input events and a virtual game controller.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "engine_driver.h"
#include "gamepad_desc.h"
#include "kit.h"
#include "line_child.h"
#include "link_store.h"
#include "media_bridge.h"
#include "platform/secret_vault.h"
#include "screens.h"
#include "strip_video.h"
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
constexpr const char* kLoginPin = "2468";
constexpr int kScreenW = 480;
constexpr int kScreenH = 270;

// A game controller that SDL sees as plugged in; the test holds its buttons.
class VirtualPad {
 public:
  VirtualPad() {
    const SDL_VirtualJoystickDesc d = media_test::GamepadDesc("Owner path pad", 0x1234, 0x5678);
    const int index = SDL_JoystickAttachVirtualEx(&d);
    if (index >= 0) joystick_ = SDL_JoystickOpen(index);
    if (!joystick_) return;
    media_test::RestTriggers(joystick_);
  }
  ~VirtualPad() {
    if (joystick_) SDL_JoystickClose(joystick_);
  }
  bool ok() const { return joystick_ != nullptr; }
  void Hold(SDL_GameControllerButton b, bool down) { SDL_JoystickSetVirtualButton(joystick_, b, down ? 1 : 0); }

 private:
  SDL_Joystick* joystick_ = nullptr;
};

class OwnerPath : public testing::Test {
 protected:
  void SetUp() override {
    keys_ = testing_support::make_test_keys();
    ASSERT_FALSE(keys_.empty());
    dir_ = keys_.substr(0, keys_.find_last_of('/'));
    setenv("OSE_KEY_FILE", keys_.c_str(), 1);
    setenv("OSE_NET_SANDBOX", "1", 1);
    ASSERT_NE(screen_.get(), nullptr);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO | SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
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

  // Screens for an owner on the home screen, with the engine ready.
  void StartHome() {
    platform::SecretVault::Options vo;
    vo.key_file = dir_ + "/protect.key";
    vo.use_keyring = false;
    vault_.emplace(vo);
    ScreensEnv env;
    env.settings = &settings_;
    env.links = &links_;
    env.engine = &engine_;
    env.vault = &*vault_;
    env.links_path = dir_ + "/registration.dat";
    env.owner_offered = true;
    // The lightest stream the console offers keeps software decoding easy on a busy machine.
    settings_.hardware_decode = false;
    settings_.resolution = 360;
    settings_.fps = 30;
    ScreensServices services;
    services.media = std::make_unique<LauncherMedia>(screen_.get(), &settings_);
    screens_ = std::make_unique<Screens>(kit_, std::move(env), std::move(services));
    ASSERT_TRUE(engine_.Start(CORVANE_TEST_ENGINE));
    ASSERT_TRUE(RunUntil([&] { return engine_.ready(); }, 10000));

    // Owner access from the sign-in screen.
    screens_->SetScreen(kSignIn);
    kit_.FocusNext("signin.owner");
    ASSERT_TRUE(RunUntil([&] { return kit_.focused() == "signin.owner"; }, 2000));
    ASSERT_TRUE(RunUntil([&] { return screens_->screen() == kHome; }, 2000, {Key(SDLK_RETURN)}));
  }

  // The console on this PC's loopback is searched for directly; its card.
  ConsoleEntry FindConsole() {
    engine_.SetWatchAddresses({address_});
    EXPECT_TRUE(engine_.SendWatchList());
    EXPECT_TRUE(RunUntil([&] { return !screens_->cards().empty(); }, 10000));
    return screens_->cards().empty() ? ConsoleEntry{} : screens_->cards().front();
  }

  // "Link this PS5" opens the link screen; account id and code, then Link.
  void LinkOnTheLinkScreen(const std::string& name) {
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
    EXPECT_EQ(kit_.toast_text(), "Linked with " + name + ".");
  }

  // "Wake & play": waking, then connecting once the search sees it ready.
  void WakeAndPlay(const std::string& name) {
    engine_.SetWatchAddresses({address_});
    engine_.SendWatchList();
    ASSERT_TRUE(RunUntil([&] { return !screens_->cards().empty(); }, 10000));
    kit_.FocusNext("home.play");
    ASSERT_TRUE(RunUntil([&] { return kit_.focused() == "home.play"; }, 2000));
    ASSERT_TRUE(RunUntil([&] { return screens_->play_state() == kWaking; }, 2000, {Key(SDLK_RETURN)}));
    EXPECT_EQ(screens_->screen(), kStream);
    EXPECT_EQ(screens_->status(), "Waking the PS5 from rest mode");
    ASSERT_TRUE(RunUntil([&] { return screens_->play_state() != kWaking; }, 15000)) << screens_->last_end_reason();
    EXPECT_EQ(screens_->status(), "Connecting to " + name);
  }

  // The frame number in the console's strip, read from what the renderer drew.
  std::optional<std::uint32_t> ShownNumber(int video_w, int video_h) {
    std::vector<std::uint8_t> pixels(std::size_t{kScreenW} * kScreenH * 4);
    if (SDL_RenderReadPixels(screen_.get(), nullptr, SDL_PIXELFORMAT_ABGR8888, pixels.data(), kScreenW * 4) != 0)
      return std::nullopt;
    const auto r = strip_video::Letterbox(video_w, video_h, kScreenW, kScreenH);
    return strip_video::ReadStrip(pixels.data(), kScreenW * 4, r.x, r.y, r.w, r.h, video_h);
  }

  std::string keys_, dir_;
  std::string address_ = kConsole;
  LauncherSettings settings_;
  LinkStore links_;
  std::optional<platform::SecretVault> vault_;
  // The environment is set before SDL starts (the sound goes nowhere).
  bool audio_env_ = setenv("SDL_AUDIODRIVER", "dummy", 1) == 0;
  ui_test::OffscreenRenderer screen_{kScreenW, kScreenH};
  ui::Kit kit_{screen_.get(), nullptr};
  EngineDriver engine_{false, [this](const std::string& t) { kit_.ShowToast(t, ui::palette::kError); }};
  std::unique_ptr<Screens> screens_;
};

TEST_F(OwnerPath, FindLinkWakePlayAndEnd) {
  LineChild sim(CORVANE_TEST_CONSOLE_SIM,
                {"--kind",          "ps5",          "--bind",      kConsole,  "--port",       "9302",
                 "--keys",          keys_,          "--pin",       kCode,     "--link-state", dir_ + "/console.state",
                 "--host-id",       "A0B1C2D3E4F6", "--state",     "standby", "--name",       "Test PS5",
                 "--wake-delay-ms", "500",          "--login-pin", kLoginPin});
  ASSERT_TRUE(sim.wait_line("listening on"));

  VirtualPad pad;
  ASSERT_TRUE(pad.ok()) << SDL_GetError();
  ASSERT_NO_FATAL_FAILURE(StartHome());
  const ConsoleEntry card = FindConsole();
  EXPECT_EQ(card.name, "Test PS5");
  EXPECT_EQ(card.state, kStateRest);
  EXPECT_FALSE(card.remote);

  ASSERT_NO_FATAL_FAILURE(LinkOnTheLinkScreen("Test PS5"));
  ASSERT_EQ(links_.consoles.size(), 1u);
  EXPECT_EQ(ConsoleId(links_.consoles[0].mac), "A0B1C2D3E4F6");
  LinkStore stored;
  ASSERT_TRUE(LoadLinks(dir_ + "/registration.dat", *vault_, stored));
  ASSERT_EQ(stored.consoles.size(), 1u);
  EXPECT_TRUE(stored.account_id_set);

  ASSERT_NO_FATAL_FAILURE(WakeAndPlay("Test PS5"));

  // The console asks for its login PIN before the stream starts.
  ASSERT_TRUE(RunUntil([&] { return screens_->pin_open(); }, 20000));
  ASSERT_TRUE(RunUntil([&] { return kit_.focused() == "pin.field"; }, 2000));
  ASSERT_TRUE(RunUntil([&] { return !screens_->pin_open(); }, 2000, {Typed(kLoginPin), Key(SDLK_RETURN)}));
  ASSERT_TRUE(RunUntil([&] { return screens_->play_state() == kStreaming; }, 30000)) << screens_->status();

  // The picture is the console's: its frame numbers rise without repeats.
  const auto size = sim.wait_line("stream big ok", 10000);
  ASSERT_TRUE(size.has_value());
  int video_w = 0, video_h = 0;
  ASSERT_EQ(std::sscanf(size->c_str() + size->find("width="), "width=%d height=%d", &video_w, &video_h), 2) << *size;
  std::vector<std::uint32_t> seen;
  RunUntil(
      [&] {
        const auto n = ShownNumber(video_w, video_h);
        if (n && *n > 0 && (seen.empty() || *n != seen.back())) seen.push_back(*n);
        return seen.size() >= 3;
      },
      60000);
  ASSERT_GE(seen.size(), 3u);
  for (std::size_t i = 1; i < seen.size(); i++) EXPECT_GT(seen[i], seen[i - 1]);

  // L3 + R3 held past 800 ms opens the in-stream menu on "Resume".
  pad.Hold(SDL_CONTROLLER_BUTTON_LEFTSTICK, true);
  pad.Hold(SDL_CONTROLLER_BUTTON_RIGHTSTICK, true);
  const bool menu = RunUntil(
      [&] {
        SDL_GameControllerUpdate();
        return screens_->menu_open();
      },
      10000);
  pad.Hold(SDL_CONTROLLER_BUTTON_LEFTSTICK, false);
  pad.Hold(SDL_CONTROLLER_BUTTON_RIGHTSTICK, false);
  ASSERT_TRUE(menu);
  EXPECT_EQ(kit_.focused(), "menu.resume");

  // "End session": the engine stops the session and acknowledges; home again.
  kit_.FocusNext("menu.end");
  ASSERT_TRUE(RunUntil([&] { return kit_.focused() == "menu.end"; }, 2000));
  ASSERT_TRUE(RunUntil([&] { return screens_->play_state() == kEnding; }, 2000, {Key(SDLK_RETURN)}));
  ASSERT_TRUE(RunUntil([&] { return screens_->screen() == kHome; }, 10000));
  EXPECT_EQ(screens_->play_state(), kIdle);
  // Ended by the user: no reason to show, nothing in the error colour.
  EXPECT_TRUE(screens_->last_end_reason().empty()) << screens_->last_end_reason();
}

// A PS4 is woken on its own port and started as a PS4: the search's answer
// says which kind it is, and the session request asks for a PS4 session.
TEST_F(OwnerPath, Ps4IsWokenAndPlayedAsAPs4) {
  address_ = "127.0.4.19";
  LineChild sim(CORVANE_TEST_CONSOLE_SIM,
                {"--kind",          "ps4",          "--bind",  address_,  "--port",       "987",
                 "--keys",          keys_,          "--pin",   kCode,     "--link-state", dir_ + "/console.state",
                 "--host-id",       "A0B1C2D3E4F7", "--state", "standby", "--name",       "Test PS4",
                 "--wake-delay-ms", "500"});
  ASSERT_TRUE(sim.wait_line("listening on"));

  ASSERT_NO_FATAL_FAILURE(StartHome());
  const ConsoleEntry card = FindConsole();
  EXPECT_EQ(card.name, "Test PS4");
  EXPECT_EQ(card.ps5, false);
  ASSERT_NO_FATAL_FAILURE(LinkOnTheLinkScreen("Test PS4"));
  ASSERT_NO_FATAL_FAILURE(WakeAndPlay("Test PS4"));
  EXPECT_TRUE(sim.wait_line("wake accepted", 1000));
  ASSERT_TRUE(RunUntil([&] { return screens_->play_state() == kStreaming; }, 30000)) << screens_->status();
  EXPECT_TRUE(sim.wait_line("session request /sie/ps4/rp/sess/init", 1000));

  screens_->EndSession("");
  ASSERT_TRUE(RunUntil([&] { return screens_->screen() == kHome; }, 10000));
  EXPECT_TRUE(screens_->last_end_reason().empty()) << screens_->last_end_reason();
}

}  // namespace
