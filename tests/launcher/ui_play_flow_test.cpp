// The play flow against a stand-in engine that answers the hello and records
// what it is sent: starting, streaming, the PIN prompt, the session's end
// with and without the engine's acknowledgement, the end toasts, the
// controller feedback around plays and the settings screen's controller test,
// internet play with its retries, and linking through PSN.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine_driver.h"
#include "kit.h"
#include "ostrel/link_messages.h"
#include "ostrel/media_messages.h"
#include "ostrel/messages.h"
#include "ostrel/session_messages.h"
#include "ostrel/wire.h"
#include "platform/hex.h"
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

// The stream's picture path is the media tests'; here it only has to start.
// The controller feedback calls are recorded, the controller test is
// scripted, and it notes when pacing and the display refresh are asked for.
class StartingMedia : public StreamMedia {
 public:
  std::vector<std::string> calls;
  int ticks = 0;
  bool pad = true;
  int step = -1;
  bool finish_next = false;
  int test_frames = 0;
  double test_clock = -1;

  bool StartVideo(std::int32_t) override { return true; }
  bool ControllerConnected() const override { return pad; }
  void ResetFeedback(bool play_ended) override { calls.push_back(play_ended ? "reset, ended" : "reset"); }
  void FeedbackTick() override { ticks++; }
  int ControllerTestStep() const override { return step; }
  void StartControllerTest(double now_s) override {
    calls.push_back("test");
    step = 0;
    test_clock = now_s;
  }
  bool StepControllerTest(double now_s) override {
    test_frames++;
    EXPECT_GE(now_s, test_clock);  // the interface clock only goes on
    test_clock = now_s;
    if (!finish_next) return false;
    finish_next = false;
    step = -1;
    return true;
  }
  void ConfigurePacing(bool smooth, std::int32_t fps, PacingPath path) override {
    pacing += std::string("pacing ") + (smooth ? "on " : "off ") + std::to_string(fps) +
              (path == PacingPath::kHome ? " home; " : " far; ");
  }
  void MatchRefresh(std::int32_t fps) override { pacing += "match " + std::to_string(fps) + "; "; }
  void RestoreRefresh() override { pacing += "restore; "; }

  std::string pacing;
};

// A picture path that shows a new (empty) picture every frame.
class ShowingMedia : public StartingMedia {
 public:
  bool UploadPicture() override { return true; }
  bool DrawVideo() override { return true; }
  VideoFigures Figures() const override { return {1280, 720, false, false, 2.5, 3}; }
};

// The PSN sign-in as the test sets it.
class SetPsn : public PsnService {
 public:
  PsnState state;
  PsnState State() const override { return state; }
};

// Pixels of a region of the surface that pass a test.
template <typename Pred>
int CountPixels(SDL_Surface* s, int x0, int y0, int x1, int y1, Pred pred) {
  int n = 0;
  for (int y = y0; y < y1; y++)
    for (int x = x0; x < x1; x++) {
      const auto* p = static_cast<const std::uint8_t*>(s->pixels) + y * s->pitch + x * 4;  // R, G, B, A
      if (pred(p[0], p[1], p[2])) n++;
    }
  return n;
}

class PlayFlow : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(screen_.get(), nullptr);
    ASSERT_TRUE(kit_.Start());
    setenv("FAKE_ENGINE_MODE", "hello", 1);
    setenv("FAKE_ENGINE_RECORD", (dir_ / "record").c_str(), 1);
    setenv("FAKE_ENGINE_PAYLOADS", (dir_ / "payloads").c_str(), 1);
    ui_test::LinkDen(links_);
    ScreensEnv env;
    env.settings = &settings_;
    env.links = &links_;
    env.engine = &engine_;
    ScreensServices services;
    auto media = std::make_unique<StartingMedia>();
    media_ = media.get();
    services.media = std::move(media);
    auto psn = std::make_unique<SetPsn>();
    psn_ = psn.get();
    services.psn = std::move(psn);
    screens_ = std::make_unique<Screens>(kit_, std::move(env), std::move(services));
    screens_->SetOwnerMode(true);
    screens_->SetScreen(kHome);
    ASSERT_TRUE(engine_.Start(CORVANE_TEST_FAKE_ENGINE));
    ASSERT_TRUE(RunUntil([&] { return engine_.ready(); }, 10000));
  }
  void TearDown() override {
    screens_.reset();
    engine_.Shutdown(1000);
    unsetenv("FAKE_ENGINE_PAYLOADS");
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

  // The payloads of the messages of one type the engine has received, in order.
  std::vector<std::vector<std::uint8_t>> Received(Msg type) {
    return ui_test::RecordedPayloads(dir_ / "payloads", type);
  }

  // Signed in to PSN, with Den on the account.
  void SignInWithDen(bool remote_play = true) {
    psn_->state.phase = PsnState::kSignedIn;
    psn_->state.token = "psn-token";
    psn_->state.list_arrived = true;
    PsnConsole den;
    den.name = "Den";
    den.id.fill(0x5A);
    den.remote_play = remote_play;
    psn_->state.consoles = {den};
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
  SetPsn* psn_ = nullptr;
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

TEST_F(PlayFlow, EveryPlayStartsAndEndsWithTheFeedbackResetAndTicksItWhileStreaming) {
  for (int play = 0; play < 2; play++) {
    media_->calls.clear();
    screens_->Play(Ready());
    ASSERT_EQ(screens_->play_state(), kConnecting);
    EXPECT_EQ(media_->calls, std::vector<std::string>{"reset"});
    RunUntil([] { return false; }, 50);
    EXPECT_EQ(media_->ticks, 0);  // not streaming yet
    screens_->OnEngineMessage(SessionState(ostrel::SessionStateKind::Streaming, false, "", ""));
    EXPECT_TRUE(RunUntil([&] { return media_->ticks >= 3; }, 2000));
    screens_->OnEngineMessage(SessionState(ostrel::SessionStateKind::Ended, false, "", "disconnected"));
    screens_->OnEngineMessage(Message(ostrel::MessageBuilder(ostrel::msg_type(Msg::SessionStopped))));
    ASSERT_EQ(screens_->screen(), kHome);
    EXPECT_EQ(media_->calls, (std::vector<std::string>{"reset", "reset, ended"}));
    media_->ticks = 0;
  }
}

TEST_F(PlayFlow, TheSettingsButtonStartsTheTestWhichStepsOnEveryScreen) {
  // Focuses a widget, then presses Enter on it.
  const auto press = [&](const std::string& id) {
    kit_.FocusNext(id);
    RunUntil([] { return false; }, 50);
    RunUntil([] { return false; }, 50, {Key(SDLK_RETURN)});
  };
  screens_->SetScreen(kSettings);
  // No controller: the button does nothing.
  media_->pad = false;
  press("set.test");
  EXPECT_TRUE(media_->calls.empty());

  media_->pad = true;
  press("set.test");
  EXPECT_EQ(media_->calls, std::vector<std::string>{"test"});
  EXPECT_EQ(kit_.toast_text(), "Pull L2 and R2: they should push back, then vibrate.");
  // While it runs the button is disabled.
  press("set.test");
  EXPECT_EQ(media_->calls, std::vector<std::string>{"test"});

  screens_->SetScreen(kHome);
  const int before = media_->test_frames;
  RunUntil([] { return false; }, 50);
  EXPECT_GT(media_->test_frames, before);
  media_->finish_next = true;
  ASSERT_TRUE(RunUntil([&] { return !media_->finish_next; }, 1000));
  EXPECT_EQ(kit_.toast_text(), "Controller test finished.");
  EXPECT_EQ(kit_.toast_color(), ui::palette::kAccent);
}

TEST_F(PlayFlow, AWeakWindowRaisesTheBadgeAndTheOverlayReplacesIt) {
  ScreensEnv env;
  env.settings = &settings_;
  env.links = &links_;
  env.engine = &engine_;
  ScreensServices services;
  services.media = std::make_unique<ShowingMedia>();
  screens_ = std::make_unique<Screens>(kit_, std::move(env), std::move(services));
  screens_->SetOwnerMode(true);
  screens_->SetScreen(kHome);

  constexpr std::int64_t kStart = 1000000;
  screens_->SetClockForTest(kStart);
  screens_->Play(Ready());
  ASSERT_EQ(screens_->play_state(), kConnecting);
  // First play on a cable at home.
  EXPECT_EQ(kit_.toast_text(), "Quality: 1080p · 15 Mbps");
  EXPECT_EQ(screens_->advisor().network_key(), "home|cable");
  screens_->OnEngineMessage(SessionState(ostrel::SessionStateKind::Streaming, false, "", ""));
  screens_->OnEngineMessage(Message(ostrel::build_stream_stats({1000, 0, 200000, 0, 0, 0})));
  screens_->Frame(1.0 / 60);  // opens the window
  screens_->SetClockForTest(kStart + 5000);
  screens_->Frame(1.0 / 60);
  ASSERT_EQ(screens_->advisor().windows(), 1u);
  EXPECT_EQ(screens_->advisor().grade(), Grade::kWeak);
  EXPECT_EQ(screens_->advisor().weak_reason(), "high ping");

  SDL_Renderer* r = screen_.get();
  SDL_Surface* surface = screen_.surface();
  const auto frame_on = [&](Uint8 grey) {
    SDL_SetRenderDrawColor(r, grey, grey, grey, 255);
    SDL_RenderClear(r);
    screens_->Frame(1.0 / 60);
    SDL_RenderFlush(r);
  };
  const auto warning = [](int red, int green, int blue) {
    return red > 200 && green > 130 && green < 220 && blue < 120;
  };
  // The badge, centred over the top of the picture (design units / 4 here).
  settings_.show_stats = false;
  for (int i = 0; i < 30; i++) frame_on(0);
  EXPECT_GT(CountPixels(surface, 160, 24, 320, 50, warning), 20);

  // The overlay's panel and the stage block beneath it darken a white
  // picture; the badge gives way to them.
  settings_.show_stats = true;
  frame_on(255);
  const auto dark = [](int red, int green, int blue) { return red < 100 && green < 100 && blue < 100; };
  EXPECT_EQ(CountPixels(surface, 120, 10, 134, 16, dark), 14 * 6);  // the panel's free top right
  EXPECT_EQ(CountPixels(surface, 110, 76, 134, 84, dark), 24 * 8);  // the stage block's
  EXPECT_EQ(CountPixels(surface, 160, 24, 320, 50, warning), 0);
  EXPECT_EQ(CountPixels(surface, 200, 100, 280, 140, dark), 0);  // the picture stays clear
}

// Pacing is set up as the session starts, the refresh matched once it
// streams, both follow the menu's toggle, and the end of play restores.
TEST_F(PlayFlow, SmoothMotionFollowsThePlayAndTheMenusToggle) {
  settings_.smooth_motion = true;
  settings_.fps = 60;
  screens_->Play(Ready());
  ASSERT_EQ(screens_->play_state(), kConnecting);
  EXPECT_EQ(media_->pacing, "pacing on 60 home; ");
  screens_->OnEngineMessage(SessionState(ostrel::SessionStateKind::Streaming, false, "", ""));
  EXPECT_EQ(media_->pacing, "pacing on 60 home; match 60; ");

  media_->pacing.clear();
  ASSERT_TRUE(RunUntil([&] { return screens_->menu_open(); }, 2000, {Key(SDLK_ESCAPE)}));
  kit_.FocusNext("menu.smooth");
  ASSERT_TRUE(RunUntil([&] { return kit_.focused() == "menu.smooth"; }, 2000));
  ASSERT_TRUE(RunUntil([&] { return !settings_.smooth_motion; }, 2000, {Key(SDLK_RETURN)}));
  EXPECT_EQ(media_->pacing, "pacing off 60 home; restore; ");
  media_->pacing.clear();
  ASSERT_TRUE(RunUntil([&] { return settings_.smooth_motion; }, 2000, {Key(SDLK_RETURN)}));
  EXPECT_EQ(media_->pacing, "pacing on 60 home; match 60; ");

  media_->pacing.clear();
  screens_->EndSession("");
  screens_->OnEngineMessage(Message(ostrel::MessageBuilder(msg_type(Msg::SessionStopped))));
  EXPECT_EQ(screens_->screen(), kHome);
  EXPECT_EQ(media_->pacing, "restore; ");
  // Shutdown during play restores too.
  screens_->Play(Ready());
  media_->pacing.clear();
  screens_->StopForShutdown();
  EXPECT_EQ(media_->pacing, "restore; ");
}

TEST_F(PlayFlow, InternetPlayStartsThroughPsnAndRetriesTwiceBeforeTheThirdFailureEndsIt) {
  SignInWithDen();
  ConsoleEntry card;
  card.key = "psn:" + std::string(64, 'a');
  card.console_id = "A0B1C2D3E4F6";  // the linked Den, as the card list builds it
  card.name = "Den";
  card.address = "Over the internet";
  card.remote = card.internet = true;
  screens_->SetClockForTest(1000000);
  screens_->Play(card);
  ASSERT_EQ(screens_->play_state(), kConnecting);
  EXPECT_EQ(screens_->status(), "Reaching Den over the internet");

  const auto starts_sent = [&] { return Received(Msg::SessionStart).size(); };
  ASSERT_TRUE(RunUntil([&] { return starts_sent() == 1; }, 5000));
  const auto start = ostrel::read_session_start(Received(Msg::SessionStart)[0]);
  ASSERT_TRUE(start);
  EXPECT_TRUE(start->internet);
  EXPECT_EQ(start->address, "");
  EXPECT_EQ(start->psn_token, "psn-token");
  EXPECT_EQ(start->console_id, psn_->state.consoles[0].id);

  std::int64_t now = 1000000;
  for (int failure = 1; failure <= 2; failure++) {
    screens_->OnEngineMessage(SessionState(ostrel::SessionStateKind::Ended, true,
                                           "internet connection failed (control hole punch: No route to host)",
                                           "internet:punch:unreachable"));
    EXPECT_EQ(screens_->play_state(), kConnecting) << failure;
    EXPECT_EQ(screens_->status(), "Finding another way to the PS5");
    // The engine acknowledges the stop; the next start follows a second later.
    screens_->OnEngineMessage(Message(ostrel::MessageBuilder(msg_type(Msg::SessionStopped))));
    EXPECT_EQ(screens_->screen(), kStream);
    now += 900;
    screens_->SetClockForTest(now);
    RunUntil([] { return false; }, 30);
    EXPECT_EQ(starts_sent(), static_cast<std::size_t>(failure));
    now += 200;
    screens_->SetClockForTest(now);
    ASSERT_TRUE(RunUntil([&] { return starts_sent() == static_cast<std::size_t>(failure + 1); }, 5000)) << failure;
  }
  screens_->OnEngineMessage(SessionState(ostrel::SessionStateKind::Ended, true,
                                         "internet connection failed (console start: Host is down)",
                                         "internet:console-start:unreachable"));
  EXPECT_EQ(screens_->play_state(), kEnding);
  screens_->OnEngineMessage(Message(ostrel::MessageBuilder(msg_type(Msg::SessionStopped))));
  EXPECT_EQ(screens_->screen(), kHome);
  EXPECT_EQ(kit_.toast_color(), ui::palette::kError);
  EXPECT_TRUE(RunUntil([&] { return Received(Msg::SessionStop).size() == 3; }, 5000));
}

TEST_F(PlayFlow, InternetPlayNeedsTheTokenTheListedConsoleAndRemotePlay) {
  ConsoleEntry card;
  card.key = "psn:x";
  card.console_id = "A0B1C2D3E4F6";
  card.name = "Den";
  card.remote = card.internet = true;
  // Not signed in yet: the card does not start.
  screens_->Play(card);
  EXPECT_EQ(screens_->play_state(), kIdle);
  EXPECT_EQ(kit_.toast_text(), "Still signing in to PlayStation Network. Try again in a moment.");
  // Remote Play off: the play ends with the way to turn it on.
  SignInWithDen(false);
  screens_->Play(card);
  EXPECT_EQ(screens_->last_end_reason(), "Remote Play is off on this PS5 (Settings › System › Remote Play).");
  EXPECT_TRUE(Received(Msg::SessionStart).empty());
}

TEST_F(PlayFlow, APsnConsoleNotLinkedYetIsLinkedFromThePsnScreenWithoutACode) {
  SignInWithDen();
  links_.consoles.clear();
  screens_->SetScreen(kPsn);
  kit_.FocusNext("psn.link.0");
  ASSERT_TRUE(RunUntil([&] { return kit_.focused() == "psn.link.0"; }, 2000));
  ASSERT_TRUE(RunUntil([&] { return screens_->screen() == kLink; }, 2000, {Key(SDLK_RETURN)}));
  kit_.FocusNext("link.go");
  ASSERT_TRUE(RunUntil([&] { return kit_.focused() == "link.go"; }, 2000));
  RunUntil([] { return false; }, 30, {Key(SDLK_RETURN)});
  EXPECT_EQ(screens_->link_status(), "Linking with the PS5 through PlayStation Network...");
  ASSERT_TRUE(RunUntil([&] { return Received(Msg::LinkPsn).size() == 1; }, 5000));
  const auto request = ostrel::read_link_psn(Received(Msg::LinkPsn)[0]);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->psn_token, "psn-token");
  EXPECT_EQ(request->console_id, psn_->state.consoles[0].id);
  EXPECT_TRUE(request->ps5);
  EXPECT_EQ(request->psn_account_id, links_.account_id);
  // A local link's code is never asked for, and nothing goes out as one.
  EXPECT_TRUE(Received(Msg::LinkLocal).empty());

  // The engine's progress replaces the status; its result links the PS5.
  screens_->OnEngineMessage(
      Message(ostrel::build_text_message(Msg::LinkProgress, "Asking the console for its keys...")));
  EXPECT_EQ(screens_->link_status(), "Asking the console for its keys...");
  ostrel::LinkResult result;
  result.ok = true;
  result.nickname = "Den";
  result.mac = {1, 2, 3, 4, 5, 6};
  result.target = 1000100;
  screens_->OnEngineMessage(Message(ostrel::build_link_result(result)));
  EXPECT_EQ(screens_->screen(), kHome);
  EXPECT_EQ(kit_.toast_text(), "Linked with Den.");
  ASSERT_EQ(links_.consoles.size(), 1u);
  EXPECT_EQ(links_.consoles[0].name, "Den");

  // Linked now: the PSN screen shows it so and offers no second link.
  screens_->SetScreen(kPsn);
  RunUntil([] { return false; }, 30);
  kit_.FocusNext("psn.link.0");
  RunUntil([] { return false; }, 30);
  EXPECT_NE(kit_.focused(), "psn.link.0");
}

}  // namespace
