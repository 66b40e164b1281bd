// ControllerManager against SDL's virtual game controllers. SDL 2.26's
// virtual controllers have buttons and axes only, so the touchpad, the
// sensors and the firmware version come from a scripted ControllerFeatures.
#include "controller_manager.h"

#include <gtest/gtest.h>

#include <vector>

#include "media_fixture.h"
#include "stream_input.h"
#include "virtual_pad.h"

using corvane::ControllerFeatures;
using corvane::ControllerManager;
using corvane::ControllerReport;
using media_test::LogCapture;
using media_test::VirtualPad;

namespace {

struct Script {
  struct Finger {
    bool down = false;
    float x = 0, y = 0;
  };
  Finger fingers[2];
  float gyro[3] = {};
  float accel[3] = {};
  std::uint64_t timestamp = 0;
  std::uint16_t firmware = 0;
};

class ScriptedFeatures : public ControllerFeatures {
 public:
  explicit ScriptedFeatures(Script* s) : s_(s) {}
  int Touchpads(SDL_GameController*) override { return 1; }
  bool Finger(SDL_GameController*, int finger, bool& down, float& x, float& y) override {
    down = s_->fingers[finger].down;
    x = s_->fingers[finger].x;
    y = s_->fingers[finger].y;
    return true;
  }
  bool EnableMotion(SDL_GameController*) override { return true; }
  bool Gyro(SDL_GameController*, float (&rate)[3], std::uint64_t& ts) override {
    std::copy(s_->gyro, s_->gyro + 3, rate);
    ts = s_->timestamp;
    return true;
  }
  bool Accel(SDL_GameController*, float (&ms2)[3]) override {
    std::copy(s_->accel, s_->accel + 3, ms2);
    return true;
  }
  std::uint16_t Firmware(SDL_GameController*) override { return s_->firmware; }

 private:
  Script* s_;
};

class ControllerTest : public testing::Test {
 protected:
  void SetUp() override {
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
  }
  void TearDown() override {
    manager_.reset();
    SDL_Quit();
  }
  void Make() { manager_ = std::make_unique<ControllerManager>(std::make_unique<ScriptedFeatures>(&script_)); }
  // Hands pending device events to the manager, as the main loop does.
  void Pump() {
    SDL_Event e;
    while (SDL_PollEvent(&e)) manager_->HandleEvent(e);
  }
  ControllerReport Poll(bool* changed = nullptr) {
    SDL_GameControllerUpdate();
    ControllerReport r;
    const bool c = manager_->Poll(r);
    if (changed) *changed = c;
    return r;
  }

  Script script_;
  std::unique_ptr<ControllerManager> manager_;
};

TEST_F(ControllerTest, ButtonsSticksTouchAndMotionBecomeTheBytesOfMessage42) {
  VirtualPad pad;
  pad.Attach(true, "Virtual DualSense");
  LogCapture log;
  Make();
  manager_->OpenFirst();
  EXPECT_EQ(log.Count("Controller connected: Virtual DualSense (motion) (touchpad) (adaptive triggers)"), 1)
      << log.text();

  SDL_JoystickSetVirtualButton(pad.joystick, SDL_CONTROLLER_BUTTON_A, 1);
  SDL_JoystickSetVirtualButton(pad.joystick, SDL_CONTROLLER_BUTTON_DPAD_UP, 1);
  SDL_JoystickSetVirtualButton(pad.joystick, SDL_CONTROLLER_BUTTON_LEFTSTICK, 1);
  SDL_JoystickSetVirtualAxis(pad.joystick, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767);
  SDL_JoystickSetVirtualAxis(pad.joystick, SDL_CONTROLLER_AXIS_LEFTX, 1234);
  SDL_JoystickSetVirtualAxis(pad.joystick, SDL_CONTROLLER_AXIS_LEFTY, -1);
  SDL_JoystickSetVirtualAxis(pad.joystick, SDL_CONTROLLER_AXIS_RIGHTX, -32768);
  SDL_JoystickSetVirtualAxis(pad.joystick, SDL_CONTROLLER_AXIS_RIGHTY, 32767);
  script_.fingers[0] = {true, 0.5f, 0.25f};
  script_.gyro[0] = 1.5f;
  script_.gyro[1] = -2.0f;
  script_.gyro[2] = 0.25f;
  script_.accel[1] = 9.80665f;
  script_.accel[2] = -2 * 9.80665f;
  script_.timestamp = 123456789;
  bool changed = false;
  const ControllerReport r = Poll(&changed);
  EXPECT_TRUE(changed);
  const std::array<std::uint8_t, 57> expected{
      0x11, 0x04, 0x00, 0x00,                                                  // cross, up, L3
      0xff, 0x00,                                                              // L2 full, R2 released
      0xd2, 0x04, 0xff, 0xff, 0x00, 0x80, 0xff, 0x7f,                          // sticks
      0x00, 0xbf, 0x03, 0x0d, 0x01,                                            // finger 0 at 959, 269
      0xff, 0x00, 0x00, 0x00, 0x00,                                            // no second finger
      0x01,                                                                    // a new motion sample
      0x00, 0x00, 0xc0, 0x3f, 0x00, 0x00, 0x00, 0xc0, 0x00, 0x00, 0x80, 0x3e,  // gyro 1.5, -2, 0.25
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xc0,  // accel 0, 1, -2 g
      0x15, 0xcd, 0x5b, 0x07, 0x00, 0x00, 0x00, 0x00,                          // timestamp
  };
  EXPECT_EQ(r.Serialize(), expected);

  // Nothing new: no report; the same sensor timestamp is no new sample.
  Poll(&changed);
  EXPECT_FALSE(changed);
  script_.timestamp++;
  EXPECT_TRUE(Poll(&changed).motion_valid);
  EXPECT_TRUE(changed);
  pad.Detach();
}

TEST_F(ControllerTest, FingersGetNewIdsThatWrapAndPositionsStayOnThePad) {
  VirtualPad pad;
  pad.Attach(false, "Pad");
  Make();
  manager_->OpenFirst();
  for (int i = 0; i < 128; i++) {
    script_.fingers[0] = {true, 0.1f, 0.1f};
    ASSERT_EQ(Poll().touch[0].id, i);
    script_.fingers[0].down = false;
    const auto up = Poll();
    ASSERT_EQ(up.touch[0].id, ControllerReport::kNoFinger);
    ASSERT_EQ(up.touch[0].x, 0);
  }
  // Past 127 the ids start again at 0; positions outside the pad are clamped.
  script_.fingers[0] = {true, -0.5f, 1.5f};
  script_.fingers[1] = {true, 1.0f, 0.0f};
  const auto r = Poll();
  EXPECT_EQ(r.touch[0].id, 0);
  EXPECT_EQ(r.touch[0].x, 0);
  EXPECT_EQ(r.touch[0].y, 1079);
  EXPECT_EQ(r.touch[1].id, 1);
  EXPECT_EQ(r.touch[1].x, 1919);
  EXPECT_EQ(r.touch[1].y, 0);
  pad.Detach();
}

TEST_F(ControllerTest, WhenTheControllerGoesTheNextTakesOverAndAnEmptyReportIsSent) {
  VirtualPad first, second;
  first.Attach(false, "First");
  second.Attach(false, "Second");
  LogCapture log;
  Make();
  Pump();  // both arrive; only the first is opened
  EXPECT_EQ(log.Count("Controller connected: First (motion) (touchpad)"), 1) << log.text();
  EXPECT_EQ(log.Count("Controller connected: Second (motion) (touchpad)"), 0);
  SDL_JoystickSetVirtualButton(first.joystick, SDL_CONTROLLER_BUTTON_B, 1);
  EXPECT_EQ(Poll().buttons, corvane::report_button::kCircle);

  first.Detach();
  Pump();
  EXPECT_EQ(log.Count("Controller disconnected."), 1);
  EXPECT_EQ(log.Count("Controller connected: Second (motion) (touchpad)"), 1) << log.text();
  bool changed = false;
  EXPECT_EQ(Poll(&changed).buttons, 0u);
  EXPECT_TRUE(changed);

  second.Detach();
  Pump();
  EXPECT_EQ(log.Count("Controller disconnected."), 2);
  EXPECT_EQ(log.Count("No controller connected yet (plug one in at any time)."), 1) << log.text();
  const auto empty = Poll(&changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(empty.Serialize(), ControllerReport::Empty().Serialize());
  EXPECT_EQ(empty.touch[1].id, 255);
  EXPECT_EQ(empty.accel_y, 1.0f);
}

TEST_F(ControllerTest, RumbleReachesTheMotors) {
  struct Case {
    const char* what;
    bool dualsense;
    std::uint16_t firmware;
    std::uint8_t vibration;
    std::vector<std::uint8_t> effect;  // empty: plain rumble expected
    std::pair<Uint16, Uint16> rumble;
  };
  auto block = [](std::uint8_t b0, std::uint8_t right, std::uint8_t left, std::uint8_t b36, std::uint8_t b38) {
    std::vector<std::uint8_t> e(47, 0);
    e[0] = b0;
    e[1] = 0x40;
    e[2] = right;
    e[3] = left;
    e[36] = b36;
    e[38] = b38;
    return e;
  };
  const Case cases[] = {
      {"plain, strong", false, 0, 3, {}, {200 * 257, 100 * 257}},
      {"plain, weak", false, 0, 1, {}, {16962, 8481}},
      {"DualSense 0x0223", true, 0x0223, 3, block(0x03, 50, 100, 0x00, 0), {}},
      {"DualSense 0x0224", true, 0x0224, 3, block(0x02, 100, 200, 0x00, 0x04), {}},
      {"DualSense, medium", true, 0x0224, 2, block(0x02, 100, 200, 0x02, 0x04), {}},
      {"DualSense, off", true, 0x0224, 0, block(0x02, 0, 0, 0x0F, 0x04), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VirtualPad pad;
    pad.Attach(c.dualsense, "Pad");
    script_.firmware = c.firmware;
    Make();
    manager_->OpenFirst();
    manager_->SetIntensities(c.vibration, 3);
    manager_->Rumble(200, 100);
    if (c.effect.empty()) {
      ASSERT_EQ(pad.rumbles.size(), 1u);
      EXPECT_EQ(pad.rumbles[0], c.rumble);
    } else {
      ASSERT_EQ(pad.effects.size(), 1u);
      EXPECT_EQ(pad.effects[0], c.effect);
    }
    manager_.reset();
    pad.Detach();
  }
}

TEST(MenuChord, OpensOnceAfterMoreThan800Ms) {
  using corvane::MenuChord;
  constexpr std::uint32_t kBoth = corvane::report_button::kL3 | corvane::report_button::kR3;
  MenuChord chord;
  EXPECT_FALSE(chord.Update(kBoth, 1000));
  EXPECT_FALSE(chord.Update(kBoth, 1800));  // exactly 800 ms
  EXPECT_TRUE(chord.Update(kBoth, 1801));
  EXPECT_FALSE(chord.Update(kBoth, 2500));  // still held: not again
  // Letting go of either button starts the count again.
  EXPECT_FALSE(chord.Update(corvane::report_button::kL3, 2600));
  EXPECT_FALSE(chord.Update(kBoth, 2700));
  EXPECT_FALSE(chord.Update(kBoth, 3400));
  EXPECT_TRUE(chord.Update(kBoth, 3501));
}

TEST(StreamKeys, ShortcutsByStateAndRepeat) {
  auto key = [](SDL_Keycode k, Uint16 mod = 0, Uint8 repeat = 0) {
    SDL_KeyboardEvent e{};
    e.type = SDL_KEYDOWN;
    e.repeat = repeat;
    e.keysym.sym = k;
    e.keysym.mod = mod;
    return e;
  };
  using corvane::StreamKey;
  using corvane::StreamKeyFor;
  EXPECT_EQ(StreamKeyFor(key(SDLK_F11), false, false), StreamKey::kToggleFullscreen);
  EXPECT_EQ(StreamKeyFor(key(SDLK_RETURN, KMOD_LALT), false, false), StreamKey::kToggleFullscreen);
  EXPECT_EQ(StreamKeyFor(key(SDLK_RETURN), true, false), StreamKey::kNone);
  EXPECT_EQ(StreamKeyFor(key(SDLK_F11, 0, 1), true, false), StreamKey::kNone);
  EXPECT_EQ(StreamKeyFor(key(SDLK_F3), true, false), StreamKey::kToggleStats);
  EXPECT_EQ(StreamKeyFor(key(SDLK_F3), false, false), StreamKey::kNone);
  EXPECT_EQ(StreamKeyFor(key(SDLK_ESCAPE), true, false), StreamKey::kMenu);
  EXPECT_EQ(StreamKeyFor(key(SDLK_ESCAPE), true, true), StreamKey::kNone);
  EXPECT_EQ(StreamKeyFor(key(SDLK_ESCAPE), false, false), StreamKey::kNone);
}

}  // namespace
