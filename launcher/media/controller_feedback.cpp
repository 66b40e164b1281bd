/*
 * Sends the console's haptics, trigger-effect and intensity messages to the controller manager or
 * to the haptics sound device. It implements FeedbackTarget by forwarding, so the controller test
 * drives the same manager and device. StartOfPlay and EndOfPlay bracket each play, clearing
 * effects and rumble.
 */
#include "controller_feedback.h"

#include "log.h"
#include "ostrel/media_messages.h"
#include "ostrel/messages.h"

namespace corvane {

using ostrel::Msg;

ControllerFeedback::ControllerFeedback(ControllerManager& controllers, std::unique_ptr<AudioOutputs> outputs)
    : controllers_(controllers), haptics_(std::move(outputs)) {}

bool ControllerFeedback::OnMessage(std::uint16_t type, std::span<const std::uint8_t> payload) {
  switch (static_cast<Msg>(type)) {
    // Each handled type returns true even when its payload is short and nothing is applied.
    case Msg::HapticsSamples: OnHaptics(payload); return true;
    case Msg::TriggerEffects: {
      // A short message is ignored rather than read as zeros.
      if (const auto t = ostrel::read_trigger_effects(payload))
        controllers_.SetTriggerEffect(t->type_left, t->left, t->type_right, t->right);
      return true;
    }
    case Msg::FeedbackIntensity: {
      if (const auto f = ostrel::read_feedback_intensity(payload))
        controllers_.SetIntensities(static_cast<std::uint8_t>(f->haptics), static_cast<std::uint8_t>(f->triggers));
      return true;
    }
    default: return false;
  }
}

void ControllerFeedback::OnHaptics(std::span<const std::uint8_t> payload) {
  // With vibration intensity 0 the samples are dropped, whether they would have played as sound or
  // as rumble.
  if (controllers_.vibration_intensity() == 0 || payload.empty()) return;
  if (controllers_.is_dualsense() && haptics_.Available()) {
    haptics_.Play(payload);
    return;
  }
  // Logged once per play, since StartOfPlay and EndOfPlay clear the flag.
  if (!rumble_logged_) {
    LogLine("Haptics: playing as rumble (no DualSense sound device).");
    rumble_logged_ = true;
  }
  controllers_.HapticsToRumble(payload);
}

void ControllerFeedback::StartOfPlay() {
  rumble_logged_ = false;
  controllers_.ResetFeedback();
}

void ControllerFeedback::EndOfPlay() {
  rumble_logged_ = false;
  controllers_.ResetFeedback();
  haptics_.Close();
}

}  // namespace corvane
