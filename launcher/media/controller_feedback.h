// The console's controller feedback beyond plain rumble, as it reaches the
// launcher: haptics (144) on the DualSense's sound device or as rumble,
// trigger effects (146) and the console's intensities (147); and the
// settings screen's controller test, which drives the same paths.
//
// Threads: main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "controller_manager.h"
#include "controller_test_run.h"
#include "haptics_device.h"

namespace corvane {

class ControllerFeedback : public FeedbackTarget {
 public:
  explicit ControllerFeedback(ControllerManager& controllers,
                              std::unique_ptr<AudioOutputs> outputs = std::make_unique<AudioOutputs>());

  // Messages 144, 146 and 147; false for any other type.
  bool OnMessage(std::uint16_t type, std::span<const std::uint8_t> payload);
  // Every main-loop iteration while streaming.
  void Tick() { controllers_.RumbleTick(); }
  // At the start of every play, and at its end (which closes the haptics device too).
  void StartOfPlay();
  void EndOfPlay();

  // The controller test, on the interface clock (seconds).
  void StartTest(double now_s) { test_.Start(*this, now_s); }
  bool StepTest(double now_s) { return test_.Step(*this, now_s); }
  int test_step() const { return test_.step(); }
  bool haptics_open() const { return haptics_.is_open(); }

  // FeedbackTarget.
  void SetTriggerEffect(std::uint8_t left_type, std::span<const std::uint8_t, 10> left, std::uint8_t right_type,
                        std::span<const std::uint8_t, 10> right) override {
    controllers_.SetTriggerEffect(left_type, left, right_type, right);
  }
  void ResetFeedback() override { controllers_.ResetFeedback(); }
  bool HapticsAvailable() override { return haptics_.Available(); }
  void PlayHaptics(std::span<const std::uint8_t> payload) override { haptics_.Play(payload); }
  void HapticsToRumble(std::span<const std::uint8_t> payload) override { controllers_.HapticsToRumble(payload); }
  void RumbleTick() override { controllers_.RumbleTick(); }

 private:
  void OnHaptics(std::span<const std::uint8_t> payload);

  ControllerManager& controllers_;
  HapticsDevice haptics_;
  ControllerTestRun test_;
  bool rumble_logged_ = false;  // this play's
};

}  // namespace corvane
