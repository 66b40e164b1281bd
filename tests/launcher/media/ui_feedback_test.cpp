// The screens' share of the controller feedback: reset at the start and end
// of every play, the rumble update on every streaming frame, and the
// settings screen's controller test, stepped on every screen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../play_test_support.h"
#include "../test_env.h"
#include "../ui_run_frames.h"
#include "../ui_test_support.h"
#include "engine_driver.h"
#include "kit.h"
#include "screens.h"

using namespace corvane;
using ostrel::Msg;
using ui_test::Key;

namespace {

// Fake media that records each reset and controller-test start as a string in calls, in order, and
// counts FeedbackTick in ticks; step reports -1 while no test runs, and the test itself decides
// when the controller test ends.
class FeedbackMedia : public StreamMedia {
 public:
  std::vector<std::string> calls;
  int ticks = 0;
  bool pad = true;
  int step = -1;
  // When set, the next StepControllerTest finishes the test and clears this flag, so a test can
  // wait on the flag going false to know that step happened.
  bool finish_next = false;
  int test_frames = 0;
  // Starts at -1 and is set by StartControllerTest; each step then checks that the time it is
  // given has not gone back.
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
  // Returns true only on the one call that finishes the test, which also puts step back to -1 so
  // the screens see no test running.
  bool StepControllerTest(double now_s) override {
    test_frames++;
    EXPECT_GE(now_s, test_clock);  // the interface clock only goes on
    test_clock = now_s;
    if (!finish_next) return false;
    finish_next = false;
    step = -1;
    return true;
  }
};

class UiFeedback : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(screen_.get(), nullptr);
    ASSERT_TRUE(kit_.Start());
    setenv("FAKE_ENGINE_MODE", "hello", 1);
    // Both are set before engine_.Start at the end of SetUp, so the fake engine started there sees
    // them.
    setenv("FAKE_ENGINE_RECORD", (dir_ / "record").c_str(), 1);
    ui_test::LinkDen(links_);
    ScreensEnv env;
    env.settings = &settings_;
    env.links = &links_;
    env.engine = &engine_;
    ScreensServices services;
    auto media = std::make_unique<FeedbackMedia>();
    // The pointer is kept before ownership moves into services; the media object belongs to
    // screens_, so media_ is usable only until TearDown resets screens_.
    media_ = media.get();
    services.media = std::move(media);
    screens_ = std::make_unique<Screens>(kit_, std::move(env), std::move(services));
    screens_->SetOwnerMode(true);
    screens_->SetScreen(kHome);
    ASSERT_TRUE(engine_.Start(CORVANE_TEST_FAKE_ENGINE));
    ASSERT_TRUE(RunUntil([&] { return engine_.ready(); }, 10000));
  }
  void TearDown() override {
    // screens_ goes first: it holds a pointer to engine_ and owns the fake media.
    screens_.reset();
    engine_.Shutdown(1000);
  }
  template <typename Pred>
  bool RunUntil(Pred pred, int timeout_ms, const std::vector<SDL_Event>& events = {}) {
    return ui_test::RunFramesUntil(engine_, *screens_, pred, timeout_ms, events);
  }
  // Focuses a widget, then presses Enter on it.
  void Press(const std::string& id) {
    kit_.FocusNext(id);
    // The predicate is never true, so each run lasts its full 50 ms: one lets the focus change
    // settle, the next delivers Enter to the focused widget.
    RunUntil([] { return false; }, 50);
    RunUntil([] { return false; }, 50, {Key(SDLK_RETURN)});
  }

  test_env::TempDir dir_;
  // Members are built in declaration order, so the renderer exists before kit_ takes
  // screen_.get().
  ui_test::OffscreenRenderer screen_{480, 270};
  ui::Kit kit_{screen_.get(), nullptr};
  LauncherSettings settings_;
  LinkStore links_;
  EngineDriver engine_{false, [this](const std::string& t) { kit_.ShowToast(t, ui::palette::kError); }};
  std::unique_ptr<Screens> screens_;
  FeedbackMedia* media_ = nullptr;
};

TEST_F(UiFeedback, EveryPlayStartsAndEndsWithTheFeedbackResetAndTicksItWhileStreaming) {
  // Two plays in a row show that the reset comes with every play, not only the first.
  for (int play = 0; play < 2; play++) {
    media_->calls.clear();
    screens_->Play(ui_test::ReadyDen());
    ASSERT_EQ(screens_->play_state(), kConnecting);
    EXPECT_EQ(media_->calls, std::vector<std::string>{"reset"});
    RunUntil([] { return false; }, 50);
    EXPECT_EQ(media_->ticks, 0);  // not streaming yet
    // Only the Streaming state starts the per-frame rumble update; at least three ticks within 2 s
    // shows it runs on each frame.
    screens_->OnEngineMessage(ui_test::SessionState(ostrel::SessionStateKind::Streaming, false, "", ""));
    EXPECT_TRUE(RunUntil([&] { return media_->ticks >= 3; }, 2000));
    screens_->OnEngineMessage(ui_test::SessionState(ostrel::SessionStateKind::Ended, false, "", "disconnected"));
    // Ended alone is not enough; the stop message brings the screens back to Home, and the second
    // reset, marked ended, comes with it.
    screens_->OnEngineMessage(ui_test::Message(ostrel::MessageBuilder(ostrel::msg_type(Msg::SessionStopped))));
    ASSERT_EQ(screens_->screen(), kHome);
    EXPECT_EQ(media_->calls, (std::vector<std::string>{"reset", "reset, ended"}));
    // calls is cleared at the top of the loop, ticks here, so the second play starts from nothing.
    media_->ticks = 0;
  }
}

TEST_F(UiFeedback, TheSettingsButtonStartsTheTestWhichStepsOnEveryScreen) {
  screens_->SetScreen(kSettings);
  // No controller: the button does nothing.
  media_->pad = false;
  Press("set.test");
  EXPECT_TRUE(media_->calls.empty());

  media_->pad = true;
  Press("set.test");
  EXPECT_EQ(media_->calls, std::vector<std::string>{"test"});
  EXPECT_EQ(kit_.toast_text(), "Pull L2 and R2: they should push back, then vibrate.");
  // While it runs the button is disabled.
  Press("set.test");
  EXPECT_EQ(media_->calls, std::vector<std::string>{"test"});

  // The test is stepped from Home too, not just from the settings screen that started it.
  screens_->SetScreen(kHome);
  const int before = media_->test_frames;
  RunUntil([] { return false; }, 50);
  EXPECT_GT(media_->test_frames, before);
  media_->finish_next = true;
  // Waits for the step that consumed finish_next, the one that returned true and ended the test.
  ASSERT_TRUE(RunUntil([&] { return !media_->finish_next; }, 1000));
  EXPECT_EQ(kit_.toast_text(), "Controller test finished.");
  EXPECT_EQ(kit_.toast_color(), ui::palette::kAccent);
}

}  // namespace
