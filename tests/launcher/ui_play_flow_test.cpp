// The play flow against a stand-in engine that answers the hello and records
// what it is sent: starting, streaming, the PIN prompt, the session's end
// with and without the engine's acknowledgement, and the end toasts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "engine_driver.h"
#include "kit.h"
#include "ostrel/messages.h"
#include "ostrel/session_messages.h"
#include "ostrel/wire.h"
#include "play_test_support.h"
#include "screens.h"
#include "test_env.h"
#include "ui_run_frames.h"
#include "ui_test_support.h"

using namespace corvane;
using ostrel::Msg;
using ostrel::msg_type;
using ui_test::Key;
using ui_test::Message;
using ui_test::SessionState;

namespace {

// The stream's picture path is the media tests'; here it only has to start,
// and it notes when pacing and the display refresh are asked for.
class StartingMedia : public StreamMedia {
 public:
  bool StartVideo(std::int32_t) override { return true; }
  void ConfigurePacing(bool smooth, std::int32_t fps, PacingPath path) override {
    calls += std::string("pacing ") + (smooth ? "on " : "off ") + std::to_string(fps) +
             (path == PacingPath::kHome ? " home; " : " far; ");
  }
  void MatchRefresh(std::int32_t fps) override { calls += "match " + std::to_string(fps) + "; "; }
  void RestoreRefresh() override { calls += "restore; "; }

  std::string calls;
};

class PlayFlow : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(screen_.get(), nullptr);
    ASSERT_TRUE(kit_.Start());
    setenv("FAKE_ENGINE_MODE", "hello", 1);
    setenv("FAKE_ENGINE_RECORD", (dir_ / "record").c_str(), 1);
    ui_test::LinkDen(links_);
    ScreensEnv env;
    env.settings = &settings_;
    env.links = &links_;
    env.engine = &engine_;
    ScreensServices services;
    auto media = std::make_unique<StartingMedia>();
    media_ = media.get();
    services.media = std::move(media);
    screens_ = std::make_unique<Screens>(kit_, std::move(env), std::move(services));
    screens_->SetOwnerMode(true);
    screens_->SetScreen(kHome);
    ASSERT_TRUE(engine_.Start(CORVANE_TEST_FAKE_ENGINE));
    ASSERT_TRUE(RunUntil([&] { return engine_.ready(); }, 10000));
  }
  void TearDown() override {
    screens_.reset();
    engine_.Shutdown(1000);
  }

  template <typename Pred>
  bool RunUntil(Pred pred, int timeout_ms, const std::vector<SDL_Event>& events = {}) {
    return ui_test::RunFramesUntil(engine_, *screens_, pred, timeout_ms, events);
  }

  // The message types the engine has received, in order.
  std::string Recorded() {
    std::ifstream in(dir_ / "record");
    std::string all, line;
    while (std::getline(in, line)) all += line + " ";
    return all;
  }

  ConsoleEntry Ready() { return ui_test::ReadyDen(); }

  test_env::TempDir dir_;
  ui_test::OffscreenRenderer screen_{480, 270};
  ui::Kit kit_{screen_.get(), nullptr};
  LauncherSettings settings_;
  LinkStore links_;
  EngineDriver engine_{false, [this](const std::string& t) { kit_.ShowToast(t, ui::palette::kError); }};
  std::unique_ptr<Screens> screens_;
  StartingMedia* media_ = nullptr;
};

TEST_F(PlayFlow, CancelledPinEndsInTheAccentColourAndHomeComesWithoutAnAcknowledgement) {
  screens_->Play(Ready());
  EXPECT_EQ(screens_->play_state(), kConnecting);
  EXPECT_EQ(screens_->status(), "Connecting to Den");
  screens_->OnEngineMessage(SessionState(ostrel::SessionStateKind::Streaming, false, "", ""));
  EXPECT_EQ(screens_->play_state(), kStreaming);
  EXPECT_EQ(kit_.toast_text(), "Press Esc, or hold L3 + R3, for the menu.");

  screens_->OnEngineMessage(Message(ostrel::build_pin_request(false)));
  ASSERT_TRUE(RunUntil([&] { return kit_.focused() == "pin.field"; }, 2000));
  kit_.FocusNext("pin.cancel");
  ASSERT_TRUE(RunUntil([&] { return kit_.focused() == "pin.cancel"; }, 2000));
  // From here the screens' clock is the test's.
  constexpr std::int64_t kEnded = 500000;
  screens_->SetClockForTest(kEnded);
  ASSERT_TRUE(RunUntil([&] { return screens_->play_state() == kEnding; }, 2000, {Key(SDLK_RETURN)}));

  // The stand-in never acknowledges the stop: home after 4 s all the same.
  screens_->SetClockForTest(kEnded + 4000);
  EXPECT_FALSE(RunUntil([&] { return screens_->screen() == kHome; }, 200));
  screens_->SetClockForTest(kEnded + 4001);
  ASSERT_TRUE(RunUntil([&] { return screens_->screen() == kHome; }, 2000));
  EXPECT_EQ(kit_.toast_text(), "Session cancelled.");
  EXPECT_EQ(kit_.toast_color(), ui::palette::kAccent);
  ASSERT_TRUE(RunUntil([&] { return Recorded().find("41 ") != std::string::npos; }, 3000));
  EXPECT_NE(Recorded().find("40 "), std::string::npos) << Recorded();
}

TEST_F(PlayFlow, EngineEndCodesBecomeTheirReasonsAndTheAcknowledgementComesHome) {
  struct Case {
    const char* code;
    bool failed;
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"in-use", true, "busy", "Someone else is playing on this PS5."},
      {"login-refused", true, "x", "The PS5 turned the sign-in down."},
      {"in-use-not", true, "The engine's own words.", "The engine's own words."},  // whole code must match
  };
  for (const auto& c : cases) {
    screens_->Play(Ready());
    ASSERT_EQ(screens_->play_state(), kConnecting);
    screens_->OnEngineMessage(SessionState(ostrel::SessionStateKind::Ended, c.failed, c.text, c.code));
    EXPECT_EQ(screens_->play_state(), kEnding);
    screens_->OnEngineMessage(Message(ostrel::MessageBuilder(msg_type(Msg::SessionStopped))));
    EXPECT_EQ(screens_->screen(), kHome);
    EXPECT_EQ(kit_.toast_text(), c.reason) << c.code;
    EXPECT_EQ(kit_.toast_color(), ui::palette::kError);
  }
}

// Pacing is set up as the session starts, the refresh matched once it
// streams, both follow the menu's toggle, and the end of play restores.
TEST_F(PlayFlow, SmoothMotionFollowsThePlayAndTheMenusToggle) {
  settings_.smooth_motion = true;
  settings_.fps = 60;
  screens_->Play(Ready());
  ASSERT_EQ(screens_->play_state(), kConnecting);
  EXPECT_EQ(media_->calls, "pacing on 60 home; ");
  screens_->OnEngineMessage(SessionState(ostrel::SessionStateKind::Streaming, false, "", ""));
  EXPECT_EQ(media_->calls, "pacing on 60 home; match 60; ");

  media_->calls.clear();
  ASSERT_TRUE(RunUntil([&] { return screens_->menu_open(); }, 2000, {Key(SDLK_ESCAPE)}));
  kit_.FocusNext("menu.smooth");
  ASSERT_TRUE(RunUntil([&] { return kit_.focused() == "menu.smooth"; }, 2000));
  ASSERT_TRUE(RunUntil([&] { return !settings_.smooth_motion; }, 2000, {Key(SDLK_RETURN)}));
  EXPECT_EQ(media_->calls, "pacing off 60 home; restore; ");
  media_->calls.clear();
  ASSERT_TRUE(RunUntil([&] { return settings_.smooth_motion; }, 2000, {Key(SDLK_RETURN)}));
  EXPECT_EQ(media_->calls, "pacing on 60 home; match 60; ");

  media_->calls.clear();
  screens_->EndSession("");
  screens_->OnEngineMessage(Message(ostrel::MessageBuilder(msg_type(Msg::SessionStopped))));
  EXPECT_EQ(screens_->screen(), kHome);
  EXPECT_EQ(media_->calls, "restore; ");
  // Shutdown during play restores too.
  screens_->Play(Ready());
  media_->calls.clear();
  screens_->StopForShutdown();
  EXPECT_EQ(media_->calls, "restore; ");
}

}  // namespace
