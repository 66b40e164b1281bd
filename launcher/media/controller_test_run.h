// The settings screen's controller test: trigger resistance, then a
// vibrating trigger effect, then a short 120 Hz haptics buzz, without a
// console. Stepped once per frame on the interface clock.
//
// Threads: main thread only.
#pragma once

#include <cstdint>
#include <span>

namespace corvane {

// What the test drives: the controller's feedback and the haptics device.
class FeedbackTarget {
 public:
  virtual ~FeedbackTarget() = default;
  virtual void SetTriggerEffect(std::uint8_t left_type, std::span<const std::uint8_t, 10> left, std::uint8_t right_type,
                                std::span<const std::uint8_t, 10> right) = 0;
  virtual void ResetFeedback() = 0;
  virtual bool HapticsAvailable() = 0;
  virtual void PlayHaptics(std::span<const std::uint8_t> payload) = 0;
  virtual void HapticsToRumble(std::span<const std::uint8_t> payload) = 0;
  virtual void RumbleTick() = 0;
};

class ControllerTestRun {
 public:
  static constexpr int kIdle = -1;
  static constexpr int kSineFramesPerStep = 30;

  // Pressing the button: step 0 from now_s, with the feedback reset.
  void Start(FeedbackTarget& target, double now_s);
  // One frame; true on the frame the test finishes.
  bool Step(FeedbackTarget& target, double now_s);

  int step() const { return step_; }
  bool running() const { return step_ != kIdle; }

 private:
  void Next(int step, double now_s);
  void Buzz(FeedbackTarget& target);

  int step_ = kIdle;
  double step_since_ = 0;
  // Carried from frame to frame and from test to test, so the buzz has no
  // clicks where frames join.
  double phase_ = 0;
};

}  // namespace corvane
