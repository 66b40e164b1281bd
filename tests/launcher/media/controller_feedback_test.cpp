// The console's feedback messages (144, 146, 147) through ControllerFeedback
// to an SDL virtual controller and a stand-in DualSense sound device on SDL's
// disk audio driver. SDL's virtual controller with Sony's ids counts as a
// DualSense.
#include "controller_feedback.h"

#include <gtest/gtest.h>

#include "../test_env.h"
#include "media_fixture.h"
#include "ostrel/messages.h"
#include "sound_stand_in.h"
#include "virtual_pad.h"

using corvane::ControllerFeedback;
using corvane::ControllerManager;
using media_test::LogCapture;
using media_test::SoundDevices;
using media_test::StandInOutputs;
using media_test::VirtualPad;
using ostrel::Msg;
using ostrel::msg_type;

namespace {

// Tests count this line to check that the fallback is announced exactly once per play.
constexpr char kAsRumble[] = "Haptics: playing as rumble (no DualSense sound device).";
// One loud frame: (1280, -2560), energy 5120, a motor strength of 20.
const std::vector<std::uint8_t> kLoud{0x00, 0x05, 0x00, 0xf6};

class ControllerFeedbackTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER | SDL_INIT_AUDIO), 0) << SDL_GetError();
    devices_.file = dir_ / "haptics.raw";
  }
  // `feedback_` holds a reference to `manager_`, so it is destroyed first. The pad is detached
  // before `SDL_Quit` tears down the joystick system.
  void TearDown() override {
    feedback_.reset();
    manager_.reset();
    pad_.Detach();
    SDL_Quit();
  }
  // Effects and rumbles recorded while opening the controller and starting the play are cleared,
  // so each test sees only what its own messages cause.
  void Make(bool dualsense) {
    pad_.Attach(dualsense, dualsense ? "DualSense" : "Pad");
    manager_ = std::make_unique<ControllerManager>();
    manager_->OpenFirst();
    feedback_ = std::make_unique<ControllerFeedback>(*manager_, std::make_unique<StandInOutputs>(&devices_));
    feedback_->StartOfPlay();
    pad_.effects.clear();
    pad_.rumbles.clear();
  }
  // `OnMessage` returns true for messages this path handles; a rumble message returns false.
  void Send(Msg type, const std::vector<std::uint8_t>& payload) {
    EXPECT_TRUE(feedback_->OnMessage(msg_type(type), payload));
  }

  test_env::TempDir dir_;
  SoundDevices devices_;
  VirtualPad pad_;
  std::unique_ptr<ControllerManager> manager_;
  std::unique_ptr<ControllerFeedback> feedback_;
};

// A DualSense with a sound device of the matching name plays haptics there. The motors get
// nothing, and `EndOfPlay` closes the device.
TEST_F(ControllerFeedbackTest, HapticsPlayOnTheDualSenseSoundDeviceUntilThePlayEnds) {
  devices_.names = {"DualSense Wireless Controller"};
  Make(true);
  LogCapture log;
  Send(Msg::HapticsSamples, kLoud);
  EXPECT_TRUE(feedback_->haptics_open());
  EXPECT_EQ(log.Count(kAsRumble), 0) << log.text();
  manager_->RumbleTick(100000);
  EXPECT_TRUE(pad_.effects.empty());  // nothing for the motors
  feedback_->EndOfPlay();
  EXPECT_FALSE(feedback_->haptics_open());
}

TEST_F(ControllerFeedbackTest, WithoutTheSoundDeviceHapticsBecomeRumbleSaidOncePerPlay) {
  struct Case {
    const char* what;
    bool dualsense;
    int channels;
  };
  // Two ways to lose the sound device: a controller that is not a DualSense, and a DualSense whose
  // device offers only 2 channels.
  const Case cases[] = {{"another controller", false, 4}, {"a DualSense set to stereo", true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    devices_.names = {"DualSense Wireless Controller"};
    devices_.channels = c.channels;
    devices_.tried.clear();
    Make(c.dualsense);
    LogCapture log;
    Send(Msg::HapticsSamples, kLoud);
    Send(Msg::HapticsSamples, kLoud);
    manager_->RumbleTick(100000);
    EXPECT_EQ(log.Count(kAsRumble), 1) << log.text();
    if (c.dualsense) {
      // One attempt, within 3 s no other; the motors at half strength on this
      // firmware (0): 20 / 2.
      EXPECT_EQ(devices_.tried.size(), 1u);
      ASSERT_EQ(pad_.effects.size(), 1u);
      EXPECT_EQ(pad_.effects[0][0], 0x03);
      EXPECT_EQ(pad_.effects[0][2], 10);
      EXPECT_EQ(pad_.effects[0][3], 10);
    } else {
      EXPECT_TRUE(devices_.tried.empty());
      // Rumble is 16-bit, and scaling by 257 maps strength 20 to 5140, just as 255 would map to
      // 65535.
      ASSERT_EQ(pad_.rumbles.size(), 1u);
      EXPECT_EQ(pad_.rumbles[0], (std::pair<Uint16, Uint16>{20 * 257, 20 * 257}));
    }
    // The next play says it again.
    feedback_->EndOfPlay();
    feedback_->StartOfPlay();
    Send(Msg::HapticsSamples, kLoud);
    EXPECT_EQ(log.Count(kAsRumble), 2) << log.text();
    // Torn down in the same order as `TearDown`, so the next case starts from a fresh pad.
    feedback_.reset();
    manager_.reset();
    pad_.Detach();
  }
  pad_.Attach(false, "Pad");  // for TearDown
}

// The empty payload is dropped. Intensity {0, 3} then turns vibration off, so `kLoud` is dropped
// too, and the only report left is the intensity message's trigger block.
TEST_F(ControllerFeedbackTest, HapticsAreDroppedWhenVibrationIsOffOrThePayloadEmpty) {
  devices_.names = {"DualSense Wireless Controller"};
  Make(true);
  LogCapture log;
  Send(Msg::HapticsSamples, {});
  Send(Msg::FeedbackIntensity, {0, 3});
  Send(Msg::HapticsSamples, kLoud);
  manager_->RumbleTick(100000);
  EXPECT_TRUE(devices_.tried.empty());
  EXPECT_EQ(log.Count(kAsRumble), 0);
  ASSERT_EQ(pad_.effects.size(), 1u);  // the intensities' trigger block only
  EXPECT_EQ(pad_.effects[0][0], 0x0C);
}

// 26 bytes are a type byte for each trigger plus 10 parameter bytes each. One byte short is still
// accepted as handled, but it sends nothing.
TEST_F(ControllerFeedbackTest, TriggerEffectsNeedAll26Bytes) {
  Make(true);
  std::vector<std::uint8_t> message{0x21, 0x26};                     // left type, right type
  for (std::uint8_t b = 1; b <= 10; b++) message.push_back(b);       // left
  for (std::uint8_t b = 0x11; b <= 0x1a; b++) message.push_back(b);  // right
  Send(Msg::TriggerEffects, std::vector<std::uint8_t>(message.begin(), message.end() - 1));
  EXPECT_TRUE(pad_.effects.empty());
  Send(Msg::TriggerEffects, message);
  // The report starts 0x0C, 0x40. The right trigger's type and parameters occupy bytes 10 to 20,
  // and the left trigger's occupy bytes 21 to 31.
  const std::vector<std::uint8_t> expected{
      0x0C, 0x40, 0, 0, 0, 0, 0, 0,  0, 0, 0x26, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x21, 1, 2,
      3,    4,    5, 6, 7, 8, 9, 10, 0, 0, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0};
  ASSERT_EQ(pad_.effects.size(), 1u);
  EXPECT_EQ(pad_.effects[0], expected);
  EXPECT_FALSE(feedback_->OnMessage(msg_type(Msg::Rumble), std::vector<std::uint8_t>{1, 2}));  // not this path's
}

// Intensity {3, 0} sets triggers to 0 and is still in force after `EndOfPlay`, so the controller
// test's step produces the fixed block below rather than a resistance effect.
TEST_F(ControllerFeedbackTest, TheConsolesIntensitiesOutlastThePlay) {
  Make(true);
  Send(Msg::FeedbackIntensity, {3, 0});
  feedback_->EndOfPlay();
  pad_.effects.clear();
  // The controller test's resistance finds the triggers off: no effect.
  feedback_->StartTest(1.0);
  feedback_->StepTest(1.0);
  ASSERT_FALSE(pad_.effects.empty());
  std::vector<std::uint8_t> none(47, 0);
  none[0] = 0x0C;
  none[1] = 0x40;
  none[10] = none[21] = 5;
  none[36] = 0xF0;
  EXPECT_EQ(pad_.effects.back(), none);
  EXPECT_EQ(feedback_->test_step(), 1);
}

}  // namespace
