/*
 * Runs the settings screen's controller test as a timed state machine over a FeedbackTarget. Start
 * arms step 0, and each Step call advances once its phase has lasted long enough: trigger
 * resistance, then trigger vibration, then a haptics buzz, then idle. Step must be called
 * repeatedly, because the buzz step sends samples on every call.
 */
#include "controller_test_run.h"

#include <array>
#include <cmath>
#include <numbers>

namespace corvane {

namespace {

// First the triggers push back...
constexpr std::uint8_t kResistType = 1;
constexpr std::array<std::uint8_t, 10> kResist{0x30, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
// ...then they vibrate.
constexpr std::uint8_t kVibrateType = 6;
constexpr std::array<std::uint8_t, 10> kVibrate{0x20, 0xFF, 0x20, 0, 0, 0, 0, 0, 0, 0};

constexpr double kResistSeconds = 3.0;
constexpr double kVibrateSeconds = 2.5;
constexpr double kBuzzSeconds = 1.0;
constexpr double kBuzzAmplitude = 20000;
// 120 Hz at 3000 samples a second.
constexpr double kPhaseStep = 2 * std::numbers::pi / 25;

}  // namespace

void ControllerTestRun::Next(int step, double now_s) {
  step_ = step;
  step_since_ = now_s;
}

void ControllerTestRun::Start(FeedbackTarget& target, double now_s) {
  Next(0, now_s);
  target.ResetFeedback();
}

void ControllerTestRun::Buzz(FeedbackTarget& target) {
  std::array<std::uint8_t, kSineFramesPerStep * 4> frames{};
  for (int i = 0; i < kSineFramesPerStep; i++) {
    // Two's-complement bytes: for example, -20000 becomes 0xB1E0, stored low byte first as E0 B1.
    // Left and right get the same value.
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::sin(phase_) * kBuzzAmplitude));
    // The phase carries across calls, so successive batches join into one continuous sine.
    phase_ += kPhaseStep;
    const auto lo = static_cast<std::uint8_t>(v & 0xFF), hi = static_cast<std::uint8_t>(v >> 8);
    const auto at = static_cast<std::size_t>(i) * 4;
    frames[at] = frames[at + 2] = lo;
    frames[at + 1] = frames[at + 3] = hi;
  }
  if (target.HapticsAvailable()) {
    target.PlayHaptics(frames);
  } else {
    // Without the haptics device the samples feed the rumble averaging, and the tick runs at once,
    // still subject to its 30 ms limit.
    target.HapticsToRumble(frames);
    target.RumbleTick();
  }
}

bool ControllerTestRun::Step(FeedbackTarget& target, double now_s) {
  const double d = now_s - step_since_;
  switch (step_) {
    case kIdle: return false;
    // Step 0 sends the resistance at once; each later step is timed from when it began.
    case 0:
      target.SetTriggerEffect(kResistType, kResist, kResistType, kResist);
      Next(1, now_s);
      return false;
    case 1:
      if (d > kResistSeconds) {
        target.SetTriggerEffect(kVibrateType, kVibrate, kVibrateType, kVibrate);
        Next(2, now_s);
      }
      return false;
    case 2:
      if (d > kVibrateSeconds) {
        target.ResetFeedback();
        Next(3, now_s);
      }
      return false;
    case 3:
      Buzz(target);
      if (d > kBuzzSeconds) {
        target.ResetFeedback();
        Next(kIdle, now_s);
        // Returns true only on the call that ends the buzz.
        return true;
      }
      return false;
    // Any unknown step drops to idle.
    default: Next(kIdle, now_s); return false;
  }
}

}  // namespace corvane
