// The controller test's steps on a scripted interface clock.
#include "controller_test_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

using corvane::ControllerTestRun;
using corvane::FeedbackTarget;

namespace {

// Every call as a line, and the haptics samples played or turned into rumble.
class Recorder : public FeedbackTarget {
 public:
  bool device = false;
  std::vector<std::string> calls;
  std::vector<std::int16_t> samples;  // the left channel of every frame sent

  void SetTriggerEffect(std::uint8_t left_type, std::span<const std::uint8_t, 10> left, std::uint8_t right_type,
                        std::span<const std::uint8_t, 10> right) override {
    std::string line = "effect";
    for (int t : {static_cast<int>(left_type), static_cast<int>(right_type)}) line += " " + std::to_string(t);
    for (auto bytes : {left, right}) {
      line += " ";
      for (std::uint8_t b : bytes) {
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02X", b);
        line += hex;
      }
    }
    calls.push_back(line);
  }
  void ResetFeedback() override { calls.push_back("reset"); }
  bool HapticsAvailable() override { return device; }
  void PlayHaptics(std::span<const std::uint8_t> p) override { Haptics("play", p); }
  void HapticsToRumble(std::span<const std::uint8_t> p) override { Haptics("rumble", p); }
  void RumbleTick() override { calls.push_back("tick"); }

 private:
  void Haptics(const char* what, std::span<const std::uint8_t> p) {
    calls.push_back(std::string(what) + " " + std::to_string(p.size() / 4));
    for (std::size_t i = 0; i + 3 < p.size(); i += 4) {
      const auto left = static_cast<std::int16_t>(p[i] | (p[i + 1] << 8));
      const auto right = static_cast<std::int16_t>(p[i + 2] | (p[i + 3] << 8));
      EXPECT_EQ(left, right);
      samples.push_back(left);
    }
  }
};

TEST(ControllerTestRun, StepsThroughResistanceVibrationAndABuzz) {
  Recorder r;
  ControllerTestRun run;
  EXPECT_FALSE(run.Step(r, 1.0));  // idle: nothing
  EXPECT_TRUE(r.calls.empty());

  // Times are exact in binary, so the boundaries are the rule's, not rounding's.
  struct Frame {
    double t;
    int step_after;
    std::vector<std::string> calls;
    bool finished = false;
  };
  const std::string resist = "effect 1 1 30FF0000000000000000 30FF0000000000000000";
  const std::string vibrate = "effect 6 6 20FF2000000000000000 20FF2000000000000000";
  const Frame frames[] = {
      {10.0, 1, {resist}},  // step 0 acts at once
      {13.0, 1, {}},        // 3 s is not more than 3 s
      {13.125, 2, {vibrate}},
      {15.625, 2, {}},  // 2.5 s
      {15.75, 3, {"reset"}},
      {15.75, 3, {"rumble 30", "tick"}},  // every frame of step 3
      {16.75, 3, {"rumble 30", "tick"}},  // 1 s
      {16.875, -1, {"rumble 30", "tick", "reset"}, true},
      {17.0, -1, {}},
  };
  run.Start(r, 10.0);
  EXPECT_EQ(r.calls, std::vector<std::string>{"reset"});
  EXPECT_EQ(run.step(), 0);
  for (const Frame& f : frames) {
    SCOPED_TRACE(f.t);
    r.calls.clear();
    EXPECT_EQ(run.Step(r, f.t), f.finished);
    EXPECT_EQ(run.step(), f.step_after);
    EXPECT_EQ(r.calls, f.calls);
  }

  // A second test plays on the sound device, and the sine goes on where it
  // stopped: 120 Hz at 3000 samples a second, amplitude 20000, truncated.
  r.device = true;
  run.Start(r, 20.0);
  run.Step(r, 20.0);
  run.Step(r, 23.5);
  run.Step(r, 26.25);
  r.calls.clear();
  run.Step(r, 26.25);
  EXPECT_EQ(r.calls, std::vector<std::string>{"play 30"});
  ASSERT_EQ(r.samples.size(), 120u);
  for (std::size_t i = 0; i < r.samples.size(); i++) {
    double phase = 0;
    for (std::size_t k = 0; k < i; k++) phase += 2 * std::numbers::pi / 25;
    EXPECT_EQ(r.samples[i], static_cast<std::int16_t>(std::sin(phase) * 20000)) << i;
  }
}

}  // namespace
