// The stream screen in play with the launcher's own media path (a software
// decoder and an SDL virtual controller) against a stand-in engine that
// records what it is sent: keyframe requests, the video totals, the
// connecting screen until the first picture, the controller while the menu
// or the PIN prompt is open, and Escape in the PIN prompt.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine_driver.h"
#include "kit.h"
#include "media/virtual_pad.h"
#include "media_bridge.h"
#include "ostrel/media_messages.h"
#include "ostrel/messages.h"
#include "ostrel/session_messages.h"
#include "ostrel/wire.h"
#include "platform/hex.h"
#include "play_test_support.h"
#include "screens.h"
#include "strip_video.h"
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

EngineMessage Streaming() {
  return SessionState(ostrel::SessionStateKind::Streaming, false, "", "");
}

EngineMessage Video(std::int32_t lost, bool recovered, const std::vector<std::uint8_t>& unit) {
  return Message(ostrel::build_video_frame({0, lost, recovered, unit}));
}

class StreamPlay : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(screen_.get(), nullptr);
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    ASSERT_TRUE(kit_.Start());
    setenv("FAKE_ENGINE_MODE", "hello", 1);
    setenv("FAKE_ENGINE_RECORD", (dir_ / "record").c_str(), 1);
    setenv("FAKE_ENGINE_PAYLOADS", (dir_ / "payloads").c_str(), 1);
    settings_.hardware_decode = false;
    ui_test::LinkDen(links_);
  }
  void TearDown() override {
    screens_.reset();
    engine_.Shutdown(1000);
    unsetenv("FAKE_ENGINE_PAYLOADS");
  }

  // The screens with the launcher's media path; a virtual pad is attached first.
  void Begin() {
    auto media = std::make_unique<LauncherMedia>(screen_.get(), &settings_);
    media_ = media.get();
    ScreensEnv env;
    env.settings = &settings_;
    env.links = &links_;
    env.engine = &engine_;
    ScreensServices services;
    services.media = std::move(media);
    screens_ = std::make_unique<Screens>(kit_, std::move(env), std::move(services));
    screens_->SetOwnerMode(true);
    screens_->SetScreen(kHome);
    ASSERT_TRUE(engine_.Start(CORVANE_TEST_FAKE_ENGINE));
    ASSERT_TRUE(RunUntil([&] { return engine_.ready(); }, 10000));
  }

  void Connect() {
    screens_->Play(ui_test::ReadyDen());
    ASSERT_EQ(screens_->play_state(), kConnecting);
  }

  void Stream() {
    Connect();
    screens_->OnEngineMessage(Streaming());
    ASSERT_EQ(screens_->play_state(), kStreaming);
  }

  // The main loop's frames; the virtual pad's state reaches SDL before each.
  template <typename Pred>
  bool RunUntil(Pred pred, int timeout_ms, const std::vector<SDL_Event>& events = {}) {
    return ui_test::RunFramesUntil(
        engine_, *screens_,
        [&] {
          SDL_GameControllerUpdate();
          return pred();
        },
        timeout_ms, events);
  }
  void RunFor(int ms, const std::vector<SDL_Event>& events = {}) {
    RunUntil([] { return false; }, ms, events);
  }

  // The payloads of the messages of one type the engine has received, in order.
  std::vector<std::vector<std::uint8_t>> Received(Msg type) {
    return ui_test::RecordedPayloads(dir_ / "payloads", type);
  }
  std::size_t KeyframeRequests() { return Received(Msg::KeyframeRequest).size(); }

  test_env::TempDir dir_;
  ui_test::OffscreenRenderer screen_{480, 270};
  ui::Kit kit_{screen_.get(), nullptr};
  LauncherSettings settings_;
  LinkStore links_;
  EngineDriver engine_{false, [this](const std::string& t) { kit_.ShowToast(t, ui::palette::kError); }};
  media_test::VirtualPad pad_;
  LauncherMedia* media_ = nullptr;
  std::unique_ptr<Screens> screens_;
};

TEST_F(StreamPlay, DamageAsksForAKeyframeAtMostEvery500MsWithoutForgettingAny) {
  Begin();
  Stream();
  strip_video::StripEncoder encoder(false, 320, 180, 60, 2000);
  ASSERT_TRUE(encoder.ok());
  screens_->OnEngineMessage(Video(0, false, encoder.Encode(1, true)));
  // The engine repaired this one by an older reference: nothing to ask for.
  screens_->OnEngineMessage(Video(2, true, encoder.Encode(2)));
  RunFor(700);
  EXPECT_EQ(KeyframeRequests(), 0u);
  EXPECT_EQ(screens_->video_totals().frames_lost, 2u);

  screens_->OnEngineMessage(Video(1, false, encoder.Encode(3)));
  ASSERT_TRUE(RunUntil([&] { return KeyframeRequests() == 1; }, 5000));
  // Damage right after a request waits out the 500 ms, and is then asked for.
  screens_->OnEngineMessage(Video(1, false, encoder.Encode(4)));
  ASSERT_TRUE(RunUntil([&] { return KeyframeRequests() == 2; }, 5000));
  RunFor(700);
  EXPECT_EQ(KeyframeRequests(), 2u);
}

TEST_F(StreamPlay, OnlyUnitsTheDecoderTookCountAnEmptyUnitAsksForNothingAndARefusedOneForAKeyframe) {
  Begin();
  Stream();
  strip_video::StripEncoder encoder(false, 320, 180, 60, 2000);
  ASSERT_TRUE(encoder.ok());
  const auto key = encoder.Encode(1, true);
  const auto next = encoder.Encode(2);
  screens_->OnEngineMessage(Video(0, false, key));
  screens_->OnEngineMessage(Video(0, false, next));
  screens_->OnEngineMessage(Video(0, false, {}));
  screens_->OnEngineMessage(Message(Msg::VideoFrame, [](auto& b) { b.u64(0).i32(0); }));  // too short
  EXPECT_EQ(screens_->video_totals().frames_received, 2u);
  EXPECT_EQ(screens_->video_totals().bytes_received, key.size() + next.size());  // the header is not video

  RunFor(700);
  EXPECT_EQ(KeyframeRequests(), 0u);

  // A decoder that is not running takes nothing: the unit is lost, and the
  // picture needs a keyframe once a decoder runs again.
  media_->StopAll();
  const auto late = encoder.Encode(3);
  screens_->OnEngineMessage(Video(0, false, late));
  EXPECT_EQ(screens_->video_totals().frames_received, 2u);
  EXPECT_EQ(screens_->video_totals().bytes_received, key.size() + next.size() + late.size());
  RunFor(700);
  EXPECT_EQ(KeyframeRequests(), 1u);
}

TEST_F(StreamPlay, PicturesComeWhileConnectingAndTheConnectingScreenStaysUntilTheFirst) {
  Begin();
  Stream();
  RunFor(100);
  EXPECT_TRUE(kit_.TextDrawn(ui::kHeading, "Connecting"));
  EXPECT_TRUE(kit_.TextDrawn(ui::kBody, "Connecting to Den"));
  EXPECT_TRUE(kit_.TextDrawn(ui::kBold, "Cancel"));
  screens_->EndSession("");
  screens_->OnEngineMessage(Message(ostrel::MessageBuilder(msg_type(Msg::SessionStopped))));
  ASSERT_EQ(screens_->screen(), kHome);

  Connect();
  strip_video::StripEncoder encoder(false, 320, 180, 60, 2000);
  ASSERT_TRUE(encoder.ok());
  screens_->OnEngineMessage(Video(0, false, encoder.Encode(1, true)));
  ASSERT_TRUE(RunUntil([&] { return media_->video().frames_shown() > 0; }, 5000));
  EXPECT_EQ(screens_->play_state(), kConnecting);
  screens_->OnEngineMessage(Streaming());
  RunFor(50);
  EXPECT_FALSE(kit_.TextDrawn(ui::kHeading, "Connecting"));
}

// The console's view of the right trigger and the left stick's x in a report.
struct PadSeen {
  int r2;
  int left_x;
  bool operator==(const PadSeen&) const = default;
};
PadSeen Seen(const std::vector<std::uint8_t>& report) {
  return {report.at(5), static_cast<std::int16_t>(report.at(6) | report.at(7) << 8)};
}

TEST_F(StreamPlay, MenuAndPinPromptHoldTheGameNeutralAndCloseWithTheRealState) {
  pad_.Attach(false, "Pad");
  Begin();
  Stream();
  const auto empty = ControllerReport::Empty().Serialize();
  const std::vector<std::uint8_t> neutral(empty.begin(), empty.end());
  auto last_report = [&] {
    const auto all = Received(Msg::ControllerState);
    return all.empty() ? std::vector<std::uint8_t>{} : all.back();
  };
  const PadSeen held{255, 0}, moved{0, 12000};
  for (const bool pin : {false, true}) {
    SCOPED_TRACE(pin ? "PIN prompt" : "menu");
    SDL_JoystickSetVirtualAxis(pad_.joystick, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
    SDL_JoystickSetVirtualAxis(pad_.joystick, SDL_CONTROLLER_AXIS_LEFTX, 0);
    ASSERT_TRUE(RunUntil([&] { return last_report().size() == 57 && Seen(last_report()) == held; }, 5000));
    ASSERT_TRUE(RunUntil([&] { return SDL_ShowCursor(SDL_QUERY) == SDL_DISABLE; }, 5000));

    if (pin)
      screens_->OnEngineMessage(Message(ostrel::build_pin_request(false)));
    else
      screens_->HandleEvent(Key(SDLK_ESCAPE));
    ASSERT_TRUE(RunUntil([&] { return last_report() == neutral; }, 5000));
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);

    // Let go of the trigger and move the stick while it is open: nothing goes.
    const std::size_t sent = Received(Msg::ControllerState).size();
    SDL_JoystickSetVirtualAxis(pad_.joystick, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
    SDL_JoystickSetVirtualAxis(pad_.joystick, SDL_CONTROLLER_AXIS_LEFTX, 12000);
    RunFor(200);
    EXPECT_EQ(Received(Msg::ControllerState).size(), sent);

    if (pin) {
      ASSERT_TRUE(RunUntil([&] { return kit_.focused() == "pin.field"; }, 2000));
      RunFor(50, {ui_test::Typed("1234")});
      RunFor(50, {Key(SDLK_RETURN)});
      EXPECT_FALSE(screens_->pin_open());
    } else {
      RunFor(50, {Key(SDLK_ESCAPE)});
      EXPECT_FALSE(screens_->menu_open());
    }
    ASSERT_TRUE(RunUntil([&] { return last_report().size() == 57 && Seen(last_report()) == moved; }, 5000));
  }
}

TEST_F(StreamPlay, EscapeInThePinPromptWhileConnectingLeavesTheFieldNotTheSession) {
  Begin();
  Connect();
  screens_->OnEngineMessage(Message(ostrel::build_pin_request(false)));
  ASSERT_TRUE(RunUntil([&] { return kit_.focused() == "pin.field"; }, 2000));
  RunFor(50, {Key(SDLK_ESCAPE)});
  EXPECT_EQ(kit_.focused(), "");
  EXPECT_EQ(screens_->play_state(), kConnecting);
  EXPECT_TRUE(screens_->pin_open());
  // The prompt stays in front of the connecting screen: its own Cancel ends the session.
  RunFor(50, {Key(SDLK_ESCAPE)});
  EXPECT_EQ(screens_->play_state(), kConnecting);
  EXPECT_TRUE(screens_->pin_open());

  // A session that ends meanwhile takes the prompt away.
  screens_->OnEngineMessage(SessionState(ostrel::SessionStateKind::Ended, true, "gone", "disconnected"));
  EXPECT_EQ(screens_->play_state(), kEnding);
  EXPECT_FALSE(screens_->pin_open());
}

}  // namespace
