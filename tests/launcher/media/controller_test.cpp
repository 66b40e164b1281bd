// ControllerManager against SDL's virtual game controllers. SDL 2.26's
// virtual controllers have buttons and axes only, so the touchpad, the
// sensors and the firmware version come from a scripted ControllerFeatures.
#include "controller_manager.h"

#include <gtest/gtest.h>

#include <optional>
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

// Values that ScriptedFeatures hands back on each query. The features object keeps a pointer to
// this struct, so whatever a test writes here is what the manager reads on its next Poll.
struct Script {
  struct Finger {
    bool down = false;
    float x = 0, y = 0;
  };
  // Two touch slots, matching touch[0] and touch[1] of the report; a slot whose down is false
  // comes out as kNoFinger.
  Finger fingers[2];
  float gyro[3] = {};
  float accel[3] = {};
  std::uint64_t timestamp = 0;
  // Returned by Firmware(); in the rumble cases it selects which block layout a DualSense gets,
  // 0x0223 or 0x0224.
  std::uint16_t firmware = 0;
};

// Feeds the manager the scripted touchpad, motion and firmware values in place of anything the
// device itself reports.
class ScriptedFeatures : public ControllerFeatures {
 public:
  explicit ScriptedFeatures(Script* s) : s_(s) {}
  // Always one touchpad, so every opened pad, DualSense or not, is logged with "(touchpad)".
  int Touchpads(SDL_GameController*) override { return 1; }
  // Copies the scripted slot and reports success, so the scripted state is exactly the finger
  // state the manager reads.
  bool Finger(SDL_GameController*, int finger, bool& down, float& x, float& y) override {
    down = s_->fingers[finger].down;
    x = s_->fingers[finger].x;
    y = s_->fingers[finger].y;
    return true;
  }
  // Motion is always enabled and Gyro always succeeds. Whether a sample counts as new therefore
  // depends only on whether the scripted timestamp has changed.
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
  // The hint lets SDL deliver joystick events while no window has focus, which a headless test
  // never has. SDL must already be initialized when a VirtualPad attaches its device.
  void SetUp() override {
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
  }
  void TearDown() override {
    // The manager is destroyed before SDL_Quit, so it closes its controller while the subsystem
    // still exists.
    manager_.reset();
    SDL_Quit();
  }
  // script_ is declared before manager_, so it is destroyed after manager_ and outlives the
  // features that point at it.
  void Make() { manager_ = std::make_unique<ControllerManager>(std::make_unique<ScriptedFeatures>(&script_)); }
  // Hands pending device events to the manager, as the main loop does.
  void Pump() {
    SDL_Event e;
    while (SDL_PollEvent(&e)) manager_->HandleEvent(e);
  }
  ControllerReport Poll(bool* changed = nullptr) {
    // Without this update, button and axis values set on the virtual joystick since the last poll
    // would not yet be in the controller state the manager reads.
    SDL_GameControllerUpdate();
    ControllerReport r;
    const bool c = manager_->Poll(r);
    if (changed) *changed = c;
    return r;
  }

  // Tests edit this between polls; it stays zeroed unless a test sets it.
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
  // Axes go out as little-endian 16-bit values. 1234 is 0x04d2, giving d2 04; -1 gives ff ff,
  // -32768 gives 00 80 and 32767 gives ff 7f. A trigger at 32767 becomes the single byte 0xff.
  SDL_JoystickSetVirtualAxis(pad.joystick, SDL_CONTROLLER_AXIS_LEFTX, 1234);
  SDL_JoystickSetVirtualAxis(pad.joystick, SDL_CONTROLLER_AXIS_LEFTY, -1);
  SDL_JoystickSetVirtualAxis(pad.joystick, SDL_CONTROLLER_AXIS_RIGHTX, -32768);
  SDL_JoystickSetVirtualAxis(pad.joystick, SDL_CONTROLLER_AXIS_RIGHTY, 32767);
  // On the 1919 by 1079 pad range, 0.5 gives 959.5 and 0.25 gives 269.75, which truncate to 959
  // (0x03bf) and 269 (0x010d). Each finger is serialized as an id byte followed by x and y as
  // little-endian 16-bit values.
  script_.fingers[0] = {true, 0.5f, 0.25f};
  script_.gyro[0] = 1.5f;
  script_.gyro[1] = -2.0f;
  script_.gyro[2] = 0.25f;
  // 9.80665 m/s² is one g, so the accel bytes carry 1.0f and -2.0f.
  script_.accel[1] = 9.80665f;
  script_.accel[2] = -2 * 9.80665f;
  // 123456789 is 0x075bcd15; it goes out as eight little-endian bytes.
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
  // A changed timestamp alone, with no other input changing, makes a new motion sample and a
  // changed report.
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
  // 128 presses must get the ids 0 to 127 in turn. Each release must read back as kNoFinger with
  // its coordinates zeroed.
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
  // Finger 0's -0.5 clamps to x 0 and its 1.5 to y 1079, and 1.0 on finger 1 maps to the last
  // column, 1919. Finger 1, pressed in the same poll, takes the next id, 1.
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
  // Neither pad was attached as a DualSense, so neither line carries "(adaptive triggers)".
  EXPECT_EQ(log.Count("Controller connected: First (motion) (touchpad)"), 1) << log.text();
  EXPECT_EQ(log.Count("Controller connected: Second (motion) (touchpad)"), 0);
  SDL_JoystickSetVirtualButton(first.joystick, SDL_CONTROLLER_BUTTON_B, 1);
  EXPECT_EQ(Poll().buttons, corvane::report_button::kCircle);

  // After the detach, Pump lets the manager log the disconnect and open the pad that remains.
  first.Detach();
  Pump();
  EXPECT_EQ(log.Count("Controller disconnected."), 1);
  EXPECT_EQ(log.Count("Controller connected: Second (motion) (touchpad)"), 1) << log.text();
  bool changed = false;
  // The new controller's first report counts as a change even with nothing pressed, so the Circle
  // held on the departed pad is cleared.
  EXPECT_EQ(Poll(&changed).buttons, 0u);
  EXPECT_TRUE(changed);

  second.Detach();
  Pump();
  EXPECT_EQ(log.Count("Controller disconnected."), 2);
  EXPECT_EQ(log.Count("No controller connected yet (plug one in at any time)."), 1) << log.text();
  // With no controller left, the manager yields ControllerReport::Empty as a change: no second
  // finger (id 255) and accel_y at one g.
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
  // Expected rumble block: flags at byte 0, 0x40 at byte 1, the smaller motor value at byte 2 and
  // the larger at byte 3, with bytes 36 and 38 set per case.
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
  // Rumble(200, 100) on a plain pad multiplies each byte by 257, so 255 would reach 65535. Strong
  // gives 51400 and 25700; weak gives a truncated third of each, 66*257 and 33*257. On a
  // DualSense, firmware 0x0223 expects half of 0x0224's motor values, with flags 0x03 and byte 38
  // left zero.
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
    // On a DualSense, SetIntensities has already sent a trigger block; clearing it leaves only
    // what Rumble sends.
    pad.effects.clear();  // the intensities' trigger block
    manager_->Rumble(200, 100);
    if (c.effect.empty()) {
      ASSERT_EQ(pad.rumbles.size(), 1u);
      EXPECT_EQ(pad.rumbles[0], c.rumble);
    } else {
      ASSERT_EQ(pad.effects.size(), 1u);
      EXPECT_EQ(pad.effects[0], c.effect);
    }
    // The manager is destroyed before Detach so it releases the device while it still exists, and
    // each case starts with a fresh manager opening a fresh pad.
    manager_.reset();
    pad.Detach();
  }
}

// The effects block as a DualSense takes it: 47 bytes, both trigger effects
// valid (0x0C), the right trigger at 10-20, the left at 21-31, the power
// reduction at 36.
std::vector<std::uint8_t> TriggerBlock(std::uint8_t power, std::uint8_t right_type,
                                       const std::array<std::uint8_t, 10>& right, std::uint8_t left_type,
                                       const std::array<std::uint8_t, 10>& left) {
  std::vector<std::uint8_t> e(47, 0);
  e[0] = 0x0C;
  e[1] = 0x40;
  // The right trigger comes first in the block, even though SetTriggerEffect takes the left one
  // first.
  e[10] = right_type;
  std::copy(right.begin(), right.end(), e.begin() + 11);
  e[21] = left_type;
  std::copy(left.begin(), left.end(), e.begin() + 22);
  e[36] = power;
  return e;
}

constexpr std::array<std::uint8_t, 10> kLeft{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
constexpr std::array<std::uint8_t, 10> kRight{0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a};
// Zero bytes with type 5 form the no-effect pair the manager sends when no effect is known or the
// triggers are off.
constexpr std::array<std::uint8_t, 10> kNone{};

TEST_F(ControllerTest, TriggerEffectsGoOutRightTriggerFirstWithThePowerReduction) {
  // Strong on both: the console's effects as they came.
  const std::vector<std::uint8_t> strong{
      0x0C, 0x40, 0,    0,    0,    0,    0,    0,    0,    0,     // valid flags, then nothing
      0x26, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19,  // right type and bytes
      0x1a, 0x21, 1,    2,    3,    4,    5,    6,    7,    8,     // ... left type and bytes
      9,    10,   0,    0,    0,    0,    0x00, 0,    0,    0,     // power reduction: none
      0,    0,    0,    0,    0,    0,    0};
  struct Case {
    const char* what;
    std::uint8_t vibration, triggers;
    std::vector<std::uint8_t> expected;
  };
  // Byte 36 across these cases: the high nibble follows the trigger setting (3→0, 2→6, 1→9, 0→F)
  // and the low nibble the vibration setting (3→0, 2→2, 1→3, 0→F). That gives 0x63, 0x92, 0x0F and
  // 0xF0.
  const Case cases[] = {
      {"strong", 3, 3, strong},
      {"values above 3 count as 3", 9, 200, strong},
      {"vibration weak, triggers medium", 1, 2, TriggerBlock(0x63, 0x26, kRight, 0x21, kLeft)},
      {"vibration medium, triggers weak", 2, 1, TriggerBlock(0x92, 0x26, kRight, 0x21, kLeft)},
      {"vibration off", 0, 3, TriggerBlock(0x0F, 0x26, kRight, 0x21, kLeft)},
      {"triggers off: no effect", 3, 0, TriggerBlock(0xF0, 5, kNone, 5, kNone)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VirtualPad pad;
    pad.Attach(true, "Pad");
    Make();
    manager_->OpenFirst();
    // Intensities alone: the block goes out again with no effect known yet.
    manager_->SetIntensities(c.vibration, c.triggers);
    ASSERT_EQ(pad.effects.size(), 1u);
    // With no effect known yet, the block carries the no-effect pair but already this case's power
    // byte.
    EXPECT_EQ(pad.effects[0], TriggerBlock(c.expected[36], 5, kNone, 5, kNone));
    // Here the left trigger takes 0x21 and kLeft; in the block they land at bytes 21-31, after the
    // right trigger's.
    manager_->SetTriggerEffect(0x21, kLeft, 0x26, kRight);
    ASSERT_EQ(pad.effects.size(), 2u);
    EXPECT_EQ(pad.effects[1], c.expected);
    manager_.reset();
    pad.Detach();
  }
}

TEST_F(ControllerTest, IntensitiesAreLoggedAndReachTheEffectInForce) {
  VirtualPad pad;
  pad.Attach(true, "Pad");
  LogCapture log;
  Make();
  manager_->OpenFirst();
  manager_->SetTriggerEffect(0x21, kLeft, 0x26, kRight);
  // 7 is logged as 3. Triggers at 0 replace the effect with the no-effect block at 0xF0.
  manager_->SetIntensities(7, 0);
  EXPECT_EQ(log.Count("Console feedback intensity: vibration 3, triggers 0 (0 off .. 3 strong)"), 1) << log.text();
  manager_->SetIntensities(2, 2);
  // Three blocks: the effect, the off block, then the effect again at 0x62. The effect therefore
  // survives a period with the triggers off.
  ASSERT_EQ(pad.effects.size(), 3u);
  EXPECT_EQ(pad.effects[1], TriggerBlock(0xF0, 5, kNone, 5, kNone));
  EXPECT_EQ(pad.effects[2], TriggerBlock(0x62, 0x26, kRight, 0x21, kLeft));
  pad.Detach();
}

TEST_F(ControllerTest, ResetFeedbackEndsTheEffectAndStopsTheMotors) {
  VirtualPad pad;
  pad.Attach(true, "Pad");
  script_.firmware = 0x0224;
  Make();
  manager_->OpenFirst();
  manager_->SetTriggerEffect(0x21, kLeft, 0x26, kRight);
  pad.effects.clear();
  // ResetFeedback forgets the effect and sends two blocks: the no-effect pair at power 0x00, then
  // motors off in the 0x0224 layout.
  manager_->ResetFeedback();
  EXPECT_FALSE(manager_->effect_known());
  std::vector<std::uint8_t> motors_off(47, 0);
  motors_off[0] = 0x02;
  motors_off[1] = 0x40;
  motors_off[38] = 0x04;
  ASSERT_EQ(pad.effects.size(), 2u);
  EXPECT_EQ(pad.effects[0], TriggerBlock(0x00, 5, kNone, 5, kNone));
  EXPECT_EQ(pad.effects[1], motors_off);
  manager_.reset();
  pad.Detach();

  // Another controller has no effects: its motors stop.
  VirtualPad plain;
  plain.Attach(false, "Plain");
  Make();
  manager_->OpenFirst();
  // A pad without adaptive triggers gets no block from ResetFeedback, only a zero rumble after the
  // first one.
  manager_->Rumble(100, 100);
  manager_->ResetFeedback();
  EXPECT_TRUE(plain.effects.empty());
  ASSERT_EQ(plain.rumbles.size(), 2u);
  EXPECT_EQ(plain.rumbles[1], (std::pair<Uint16, Uint16>{0, 0}));
  manager_.reset();
  plain.Detach();
}

TEST_F(ControllerTest, ADualSensePluggedInGetsTheEffectInForceAndARefusalIsLoggedOnce) {
  LogCapture log;
  Make();
  manager_->OpenFirst();
  // With no controller open, the effect is only kept; Pump later opens the DualSense, which
  // receives it at power 0x00, the starting strength.
  manager_->SetTriggerEffect(0x21, kLeft, 0x26, kRight);  // no controller yet: kept
  VirtualPad pad;
  // With -1, the pad refuses every effect sent to it.
  pad.effect_result = -1;
  pad.Attach(true, "Late DualSense");
  Pump();
  ASSERT_EQ(pad.effects.size(), 1u);
  EXPECT_EQ(pad.effects[0], TriggerBlock(0x00, 0x26, kRight, 0x21, kLeft));
  // The second block is still sent after a refusal, yet the log line must appear only once: a
  // search starting past the first match must fail.
  manager_->SetTriggerEffect(1, kNone, 1, kNone);
  EXPECT_EQ(pad.effects.size(), 2u);
  const std::string all = log.text();
  const std::string refused = "Adaptive triggers: the controller did not accept the effect: ";
  const auto first = all.find(refused);
  EXPECT_NE(first, std::string::npos) << all;
  EXPECT_EQ(all.find(refused, first + 1), std::string::npos) << all;
  manager_.reset();
  pad.Detach();
}

TEST_F(ControllerTest, HapticsBecomeRumbleAtMostEvery30Ms) {
  VirtualPad pad;
  pad.Attach(false, "Pad");
  Make();
  manager_->OpenFirst();
  using Rumble = std::pair<Uint16, Uint16>;
  struct Step {
    std::uint64_t t;
    std::vector<std::uint8_t> haptics;  // empty: none this step
    std::optional<std::uint8_t> vibration;
    std::optional<Rumble> expected;
  };
  // Frames (left, right) as little-endian 16-bit pairs.
  const std::vector<std::uint8_t> loud{0x00, 0x05, 0x00, 0xf6};             // (1280, -2560): energy 5120
  const std::vector<std::uint8_t> louder{0x00, 0x0a, 0x00, 0x00};           // (2560, 0): 5120
  const std::vector<std::uint8_t> quiet{0x32, 0x00, 0xce, 0xff};            // (50, -50): 100 counts as 0
  const std::vector<std::uint8_t> six{0x00, 0x0a, 0x00, 0x00, 0xff, 0x7f};  // one frame, 2 bytes over
  // Updates go out at least 30 ms apart: 1030 is the first tick after 1000 that may send. The
  // six-byte input holds one whole frame equal to louder, so it gives the same 20*257; its 2 extra
  // bytes are unused. At 1210, vibration is still off, so loud sends nothing.
  const Step steps[] = {
      {1000, loud, {}, Rumble{20 * 257, 20 * 257}},
      {1010, louder, {}, std::nullopt},               // too soon: counted for the next update
      {1030, quiet, {}, Rumble{10 * 257, 10 * 257}},  // (5120 + 0) / 2
      {1060, {}, {}, Rumble{0, 0}},                   // nothing came: the motors stop once
      {1090, {}, {}, std::nullopt},
      {1120, quiet, {}, std::nullopt},  // silence while stopped sends nothing
      {1150, six, {}, Rumble{20 * 257, 20 * 257}},
      {1180, loud, 0, Rumble{0, 0}},  // vibration off: haptics are not counted
      {1210, loud, {}, std::nullopt},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.t);
    // Cleared on each step, so a step that expects nothing proves nothing was sent at that tick.
    pad.rumbles.clear();
    if (s.vibration) manager_->SetIntensities(*s.vibration, 3);
    if (!s.haptics.empty()) manager_->HapticsToRumble(s.haptics);
    manager_->RumbleTick(s.t);
    if (s.expected) {
      ASSERT_EQ(pad.rumbles.size(), 1u);
      EXPECT_EQ(pad.rumbles[0], *s.expected);
    } else {
      EXPECT_TRUE(pad.rumbles.empty());
    }
  }
  manager_.reset();
  pad.Detach();
}

TEST(MenuChord, OpensOnceAfterMoreThan800Ms) {
  using corvane::MenuChord;
  constexpr std::uint32_t kBoth = corvane::report_button::kL3 | corvane::report_button::kR3;
  MenuChord chord;
  // The call at 1000 starts the hold. Opening needs more than 800 ms, so 1800 fails and 1801
  // opens.
  EXPECT_FALSE(chord.Update(kBoth, 1000));
  EXPECT_FALSE(chord.Update(kBoth, 1800));  // exactly 800 ms
  EXPECT_TRUE(chord.Update(kBoth, 1801));
  EXPECT_FALSE(chord.Update(kBoth, 2500));  // still held: not again
  // Letting go of either button starts the count again.
  EXPECT_FALSE(chord.Update(corvane::report_button::kL3, 2600));
  // Held again from 2700: 3400 is only 700 ms in, while 3501 is 801.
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
  // F11 and Left Alt+Return toggle fullscreen when both flags are false; plain Return and a
  // repeated F11 give nothing. F3 toggles stats only when the second argument is true. Escape
  // opens the menu only when the second argument is true and the third false.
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
