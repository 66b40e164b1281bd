// ControllerManager: the one game controller the launcher reads while a
// stream runs, its report for message 42, the console's rumble (145), the
// rumble that stands in for haptics (144) without the DualSense's sound
// device, adaptive trigger effects (146) and the console's intensities (147).
//
// Threads: main thread only (SDL events, polling, sending and feedback all
// run in the main loop).
#pragma once

#include <SDL.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "controller_report.h"

namespace corvane {

// What the manager asks of a controller beyond its buttons and axes. The SDL
// reads are the default; a test puts its own here, because SDL's virtual
// controllers have no touchpad, sensors or firmware version.
class ControllerFeatures {
 public:
  virtual ~ControllerFeatures() = default;
  virtual int Touchpads(SDL_GameController* c);
  // Finger 0 or 1 of touchpad 0: down, and its normalised position.
  virtual bool Finger(SDL_GameController* c, int finger, bool& down, float& x, float& y);
  // Gyroscope and accelerometer both present and enabled.
  virtual bool EnableMotion(SDL_GameController* c);
  virtual bool Gyro(SDL_GameController* c, float (&rate)[3], std::uint64_t& timestamp_us);
  virtual bool Accel(SDL_GameController* c, float (&ms2)[3]);
  virtual std::uint16_t Firmware(SDL_GameController* c);
};

class ControllerManager {
 public:
  static constexpr std::uint16_t kFullMotorFirmware = 0x0224;
  static constexpr Uint32 kRumbleMs = 5000;
  static constexpr int kEffectsSize = 47;
  static constexpr int kTriggerParams = 10;
  static constexpr std::uint64_t kRumbleTickMs = 30;
  // The "no effect" type, sent when there is none or triggers are off.
  static constexpr std::uint8_t kNoTriggerEffect = 5;

  explicit ControllerManager(std::unique_ptr<ControllerFeatures> features = std::make_unique<ControllerFeatures>());
  ControllerManager(const ControllerManager&) = delete;
  ControllerManager& operator=(const ControllerManager&) = delete;
  ~ControllerManager();

  // At start-up: the first joystick SDL recognises as a game controller.
  void OpenFirst();
  // Device added and removed; true when the event was one of those.
  bool HandleEvent(const SDL_Event& e);
  // This frame's report; true when it should be sent.
  bool Poll(ControllerReport& out);
  // Console rumble, 0-255 per motor.
  void Rumble(std::uint8_t left, std::uint8_t right);
  // The console's feedback intensities (message 147), each 0 (off) to 3
  // (strong); the trigger effects are sent again with the new power byte.
  void SetIntensities(std::uint8_t vibration, std::uint8_t triggers);

  // Haptics sample frames (left, right; signed 16-bit little-endian) counted
  // towards the rumble that stands in for them.
  void HapticsToRumble(std::span<const std::uint8_t> payload);
  // Every main-loop iteration while streaming: the motors follow the haptics
  // counted since the last update, at most every 30 ms.
  void RumbleTick(std::uint64_t now_ms);
  void RumbleTick() { RumbleTick(SDL_GetTicks64()); }
  // Message 146: both triggers' effect type and parameter bytes.
  void SetTriggerEffect(std::uint8_t left_type, std::span<const std::uint8_t, kTriggerParams> left,
                        std::uint8_t right_type, std::span<const std::uint8_t, kTriggerParams> right);
  // The DualSense effects block with both triggers' effects.
  void SendTriggerEffect();
  // At the start and end of every play: no effect, no rumble.
  void ResetFeedback();

  bool has_controller() const { return controller_ != nullptr; }
  SDL_JoystickID instance_id() const { return instance_id_; }
  bool has_motion() const { return has_motion_; }
  bool has_touchpad() const { return has_touchpad_; }
  bool is_dualsense() const { return is_dualsense_; }
  std::uint8_t vibration_intensity() const { return vibration_; }
  std::uint8_t trigger_intensity() const { return triggers_; }
  bool effect_known() const { return effect_known_; }
  // Byte 36 of the DualSense effects block.
  std::uint8_t PowerReduction() const;

 private:
  bool Open(int index);
  void Close();
  void ReadTouch(ControllerReport& r);
  void ReadMotion(ControllerReport& r);

  std::unique_ptr<ControllerFeatures> features_;
  SDL_GameController* controller_ = nullptr;
  SDL_JoystickID instance_id_ = -1;
  bool has_motion_ = false;
  bool has_touchpad_ = false;
  bool is_dualsense_ = false;
  std::uint16_t firmware_ = 0;
  std::uint64_t last_sensor_timestamp_ = 0;
  bool finger_down_[2] = {false, false};
  std::uint8_t finger_id_[2] = {ControllerReport::kNoFinger, ControllerReport::kNoFinger};
  std::uint8_t next_finger_id_ = 0;
  bool force_send_ = true;
  ControllerReport last_report_;
  std::uint8_t vibration_ = 3;
  std::uint8_t triggers_ = 3;

  // Trigger effects: type byte and 10 parameter bytes each.
  bool effect_known_ = false;
  std::array<std::uint8_t, 1 + kTriggerParams> left_effect_{};
  std::array<std::uint8_t, 1 + kTriggerParams> right_effect_{};
  bool effect_refusal_logged_ = false;

  // The rumble that stands in for haptics.
  std::uint64_t energy_sum_ = 0;
  std::uint32_t energy_count_ = 0;
  bool rumble_from_haptics_ = false;
  std::uint64_t last_fallback_ms_ = 0;
};

}  // namespace corvane
