/*
 * Keeps at most one SDL game controller open, reads it into a ControllerReport each frame, and
 * drives its feedback: console rumble, rumble averaged from haptics samples, and DualSense trigger
 * effects in a 47-byte effects block. Open and Close keep the controller fields that every other
 * method checks first, and HandleEvent reopens on hot-plug. Intensities and the last trigger
 * effect survive reconnects, so Open can resend the effect. Reads beyond buttons and axes go
 * through ControllerFeatures.
 */
#include "controller_manager.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#include "log.h"

namespace corvane {

namespace {

// Logged whenever OpenFirst finds no controller, both at start-up and after a removal.
constexpr char kNoControllerLine[] = "No controller connected yet (plug one in at any time).";

struct ButtonBit {
  SDL_GameControllerButton button;
  std::uint32_t bit;
};
// Maps each SDL button to its report bit; Poll ORs in every pressed one.
constexpr std::array<ButtonBit, 16> kButtons{{
    {SDL_CONTROLLER_BUTTON_DPAD_UP, report_button::kDpadUp},
    {SDL_CONTROLLER_BUTTON_DPAD_DOWN, report_button::kDpadDown},
    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, report_button::kDpadLeft},
    {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, report_button::kDpadRight},
    {SDL_CONTROLLER_BUTTON_A, report_button::kCross},
    {SDL_CONTROLLER_BUTTON_B, report_button::kCircle},
    {SDL_CONTROLLER_BUTTON_X, report_button::kSquare},
    {SDL_CONTROLLER_BUTTON_Y, report_button::kTriangle},
    {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, report_button::kL1},
    {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, report_button::kR1},
    {SDL_CONTROLLER_BUTTON_LEFTSTICK, report_button::kL3},
    {SDL_CONTROLLER_BUTTON_RIGHTSTICK, report_button::kR3},
    {SDL_CONTROLLER_BUTTON_BACK, report_button::kCreate},
    {SDL_CONTROLLER_BUTTON_START, report_button::kOptions},
    {SDL_CONTROLLER_BUTTON_TOUCHPAD, report_button::kTouchpad},
    {SDL_CONTROLLER_BUTTON_GUIDE, report_button::kPs},
}};

// SDL trigger axes run from 0 to 32767. Negatives are clamped away, and the shift by 7 maps that
// range to 0-255: for example, 32767 >> 7 = 255 and 16384 >> 7 = 128.
std::uint8_t Trigger(SDL_GameController* c, SDL_GameControllerAxis axis) {
  const int v = std::max<int>(SDL_GameControllerGetAxis(c, axis), 0);
  return static_cast<std::uint8_t>(v >> 7);
}

// Clamps a normalised 0-1 coordinate and truncates it into 0..max: for example, 0.5 with max 1919
// gives 959.
std::uint16_t Scale(float v, int max) {
  return static_cast<std::uint16_t>(std::clamp(v, 0.0f, 1.0f) * static_cast<float>(max));
}

}  // namespace

int ControllerFeatures::Touchpads(SDL_GameController* c) {
  return SDL_GameControllerGetNumTouchpads(c);
}

bool ControllerFeatures::Finger(SDL_GameController* c, int finger, bool& down, float& x, float& y) {
  Uint8 state = 0;
  float pressure = 0;
  // Only touchpad 0 is read; the result is false when SDL cannot report the finger.
  if (SDL_GameControllerGetTouchpadFinger(c, 0, finger, &state, &x, &y, &pressure) != 0) return false;
  down = state != 0;
  return true;
}

// Motion counts only when both sensors exist and both enables succeed.
bool ControllerFeatures::EnableMotion(SDL_GameController* c) {
  return SDL_GameControllerHasSensor(c, SDL_SENSOR_GYRO) && SDL_GameControllerHasSensor(c, SDL_SENSOR_ACCEL) &&
         SDL_GameControllerSetSensorEnabled(c, SDL_SENSOR_GYRO, SDL_TRUE) == 0 &&
         SDL_GameControllerSetSensorEnabled(c, SDL_SENSOR_ACCEL, SDL_TRUE) == 0;
}

bool ControllerFeatures::Gyro(SDL_GameController* c, float (&rate)[3], std::uint64_t& timestamp_us) {
  Uint64 ts = 0;
  if (SDL_GameControllerGetSensorDataWithTimestamp(c, SDL_SENSOR_GYRO, &ts, rate, 3) != 0) return false;
  timestamp_us = ts;
  return true;
}

bool ControllerFeatures::Accel(SDL_GameController* c, float (&ms2)[3]) {
  return SDL_GameControllerGetSensorData(c, SDL_SENSOR_ACCEL, ms2, 3) == 0;
}

std::uint16_t ControllerFeatures::Firmware(SDL_GameController* c) {
  return SDL_GameControllerGetFirmwareVersion(c);
}

ControllerManager::ControllerManager(std::unique_ptr<ControllerFeatures> features) : features_(std::move(features)) {}

ControllerManager::~ControllerManager() {
  Close();
}

bool ControllerManager::Open(int index) {
  SDL_GameController* c = SDL_GameControllerOpen(index);
  if (!c) return false;
  controller_ = c;
  // The joystick instance id is what SDL puts in removal events, and HandleEvent matches against
  // it.
  instance_id_ = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(c));
  has_motion_ = features_->EnableMotion(c);
  has_touchpad_ = features_->Touchpads(c) > 0;
  is_dualsense_ = SDL_GameControllerGetType(c) == SDL_CONTROLLER_TYPE_PS5;
  firmware_ = features_->Firmware(c);
  // Per-controller state is reset so that the new controller's first sensor sample and fingers are
  // not compared against the old one's.
  last_sensor_timestamp_ = 0;
  for (int i = 0; i < 2; i++) {
    finger_down_[i] = false;
    finger_id_[i] = ControllerReport::kNoFinger;
  }
  // Forces the first report after connecting to be sent even if it matches the last one.
  force_send_ = true;
  const char* name = SDL_GameControllerName(c);
  std::string line = std::string("Controller connected: ") + (name ? name : "unknown");
  if (has_motion_) line += " (motion)";
  if (has_touchpad_) line += " (touchpad)";
  if (is_dualsense_) line += " (adaptive triggers)";
  LogLine(line);
  // The console will not send its effect again: a DualSense plugged in
  // mid-game gets the one in force.
  if (is_dualsense_ && effect_known_) SendTriggerEffect();
  return true;
}

void ControllerManager::Close() {
  // Flags and the instance id are cleared even when nothing was open; firmware_ and the finger
  // state are left for the next Open to reset.
  if (controller_) SDL_GameControllerClose(controller_);
  controller_ = nullptr;
  instance_id_ = -1;
  has_motion_ = has_touchpad_ = is_dualsense_ = false;
}

void ControllerManager::OpenFirst() {
  for (int i = 0; i < SDL_NumJoysticks(); i++)
    if (SDL_IsGameController(i) && Open(i)) return;
  LogLine(kNoControllerLine);
}

bool ControllerManager::HandleEvent(const SDL_Event& e) {
  if (e.type == SDL_CONTROLLERDEVICEADDED) {
    // For an added device, which is a device index; a second controller is ignored while one is
    // open.
    if (!controller_) Open(e.cdevice.which);
    return true;
  }
  if (e.type == SDL_CONTROLLERDEVICEREMOVED) {
    // For a removed device, which is an instance id, so only the open controller's removal closes
    // it. The next available controller is then opened, and the next report is forced out even if
    // no controller opens.
    if (controller_ && e.cdevice.which == instance_id_) {
      LogLine("Controller disconnected.");
      Close();
      force_send_ = true;
      OpenFirst();
    }
    return true;
  }
  return false;
}

void ControllerManager::ReadTouch(ControllerReport& r) {
  for (int i = 0; i < 2; i++) {
    bool down = false;
    float x = 0, y = 0;
    // A failed read counts as a lifted finger.
    if (!features_->Finger(controller_, i, down, x, y)) down = false;
    // A new touch gets a fresh id on the press edge and keeps it while held; ids wrap modulo 128,
    // so 0 follows 127.
    if (down && !finger_down_[i]) {
      finger_id_[i] = next_finger_id_;
      next_finger_id_ = static_cast<std::uint8_t>((next_finger_id_ + 1) % 128);
    }
    finger_down_[i] = down;
    auto& t = r.touch[static_cast<std::size_t>(i)];
    if (down) {
      t.id = finger_id_[i];
      t.x = Scale(x, 1919);
      t.y = Scale(y, 1079);
    } else {
      // A lifted finger is reported as kNoFinger at 0,0.
      t = ControllerReport::Touch{};
    }
  }
}

void ControllerManager::ReadMotion(ControllerReport& r) {
  float gyro[3] = {};
  float accel[3] = {};
  std::uint64_t ts = 0;
  if (!features_->Gyro(controller_, gyro, ts) || !features_->Accel(controller_, accel)) return;
  // A zero or repeated timestamp means no new sample, so the report carries no motion and the
  // previous sample is not sent again.
  if (ts == 0 || ts == last_sensor_timestamp_) return;
  r.motion_valid = true;
  r.gyro_x = gyro[0];
  r.gyro_y = gyro[1];
  r.gyro_z = gyro[2];
  // SDL gives m/s² and the report wants g: for example, 9.80665 m/s² becomes 1.0.
  r.accel_x = accel[0] / ControllerReport::kStandardGravity;
  r.accel_y = accel[1] / ControllerReport::kStandardGravity;
  r.accel_z = accel[2] / ControllerReport::kStandardGravity;
  r.sensor_timestamp = ts;
  last_sensor_timestamp_ = ts;
}

bool ControllerManager::Poll(ControllerReport& out) {
  // With no controller the neutral report is still produced, so a disconnect with nothing to
  // replace it sends one neutral report.
  ControllerReport r = ControllerReport::Empty();
  if (controller_) {
    for (const ButtonBit& b : kButtons)
      if (SDL_GameControllerGetButton(controller_, b.button)) r.buttons |= b.bit;
    r.l2 = Trigger(controller_, SDL_CONTROLLER_AXIS_TRIGGERLEFT);
    r.r2 = Trigger(controller_, SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
    r.left_x = SDL_GameControllerGetAxis(controller_, SDL_CONTROLLER_AXIS_LEFTX);
    r.left_y = SDL_GameControllerGetAxis(controller_, SDL_CONTROLLER_AXIS_LEFTY);
    r.right_x = SDL_GameControllerGetAxis(controller_, SDL_CONTROLLER_AXIS_RIGHTX);
    r.right_y = SDL_GameControllerGetAxis(controller_, SDL_CONTROLLER_AXIS_RIGHTY);
    if (has_touchpad_) ReadTouch(r);
    if (has_motion_) ReadMotion(r);
  }
  // Motion always counts as a change, so each fresh sensor sample is sent; otherwise a report is
  // sent only when forced or when the input changed.
  const bool changed = force_send_ || r.motion_valid || !r.SameInput(last_report_);
  last_report_ = r;
  force_send_ = false;
  out = r;
  return changed;
}

std::uint8_t ControllerManager::PowerReduction() const {
  static constexpr std::uint8_t kTrigger[4] = {0xF0, 0x90, 0x60, 0x00};
  static constexpr std::uint8_t kVibration[4] = {0x0F, 0x03, 0x02, 0x00};
  // Each intensity from 0 to 3 indexes its own table, and the two entries are ORed into one byte.
  return static_cast<std::uint8_t>(kTrigger[triggers_] | kVibration[vibration_]);
}

void ControllerManager::SetIntensities(std::uint8_t vibration, std::uint8_t triggers) {
  // Values above 3 are clamped, for example 7 becomes 3, which keeps the PowerReduction and Rumble
  // table lookups in range.
  vibration_ = std::min<std::uint8_t>(vibration, 3);
  triggers_ = std::min<std::uint8_t>(triggers, 3);
  LogLine("Console feedback intensity: vibration " + std::to_string(vibration_) + ", triggers " +
          std::to_string(triggers_) + " (0 off .. 3 strong)");
  SendTriggerEffect();
}

void ControllerManager::HapticsToRumble(std::span<const std::uint8_t> payload) {
  // Each frame is 4 bytes, left then right, so the trailing bytes of a partial frame are ignored.
  const std::size_t n = payload.size() / 4;
  if (!controller_ || n == 0 || vibration_ == 0) return;
  std::uint64_t sum_left = 0, sum_right = 0;
  for (std::size_t i = 0; i < n; i++) {
    const auto left = static_cast<std::int16_t>(static_cast<std::uint16_t>(payload[i * 4] | (payload[i * 4 + 1] << 8)));
    const auto right =
        static_cast<std::int16_t>(static_cast<std::uint16_t>(payload[i * 4 + 2] | (payload[i * 4 + 3] << 8)));
    // Twice the absolute sample, so a full-scale sample of 32767 maps to 65534.
    sum_left += 2 * static_cast<std::uint64_t>(std::abs(static_cast<int>(left)));
    sum_right += 2 * static_cast<std::uint64_t>(std::abs(static_cast<int>(right)));
  }
  // The louder side's mean decides: for example, samples of ±20000 give 40000. The value is capped
  // at 65535 below, and each call adds one entry to the running average.
  std::uint64_t energy = std::max(sum_left, sum_right) / n;
  // Near-silent haptics would only make the motors tick.
  if (energy <= 100) energy = 0;
  energy_sum_ += std::min<std::uint64_t>(energy, 65535);
  energy_count_++;
}

void ControllerManager::RumbleTick(std::uint64_t now_ms) {
  // Unsigned difference, so there is at most one motor update per kRumbleTickMs; energy counted in
  // between waits for the next update.
  if (now_ms - last_fallback_ms_ < kRumbleTickMs) return;
  last_fallback_ms_ = now_ms;
  if (energy_count_ > 0) {
    const std::uint64_t average = energy_sum_ / energy_count_;
    energy_sum_ = 0;
    energy_count_ = 0;
    // A zero average is sent only to stop motors that this fallback started. As an example, an
    // average of 40000 sets both motors to 156.
    if (average != 0 || rumble_from_haptics_) {
      const auto motor = static_cast<std::uint8_t>(average / 256);
      Rumble(motor, motor);
      rumble_from_haptics_ = average != 0;
    }
  } else if (rumble_from_haptics_) {
    Rumble(0, 0);
    rumble_from_haptics_ = false;
  }
}

void ControllerManager::SetTriggerEffect(std::uint8_t left_type, std::span<const std::uint8_t, kTriggerParams> left,
                                         std::uint8_t right_type, std::span<const std::uint8_t, kTriggerParams> right) {
  left_effect_[0] = left_type;
  // Stored as the type byte followed by the 10 parameters, the layout that SendTriggerEffect
  // copies unchanged.
  std::copy(left.begin(), left.end(), left_effect_.begin() + 1);
  right_effect_[0] = right_type;
  std::copy(right.begin(), right.end(), right_effect_.begin() + 1);
  // Remembered so that Open can resend the effect to a DualSense connected later.
  effect_known_ = true;
  SendTriggerEffect();
}

void ControllerManager::SendTriggerEffect() {
  if (!controller_ || !is_dualsense_) return;
  std::array<std::uint8_t, kEffectsSize> effects{};
  effects[0] = 0x0C;  // both trigger effects valid
  effects[1] = 0x40;
  effects[36] = PowerReduction();
  constexpr std::size_t kRight = 10, kLeft = 21;
  // The right effect fills bytes 10-20 and the left fills 21-31. With triggers off or no effect
  // known, both types become kNoTriggerEffect with zero parameters.
  if (triggers_ != 0 && effect_known_) {
    std::copy(right_effect_.begin(), right_effect_.end(), effects.begin() + kRight);
    std::copy(left_effect_.begin(), left_effect_.end(), effects.begin() + kLeft);
  } else {
    effects[kRight] = kNoTriggerEffect;
    effects[kLeft] = kNoTriggerEffect;
  }
  // Only the first refusal is logged for the manager's lifetime, because the flag is never
  // cleared.
  if (SDL_GameControllerSendEffect(controller_, effects.data(), kEffectsSize) != 0 && !effect_refusal_logged_) {
    effect_refusal_logged_ = true;
    LogLine(std::string("Adaptive triggers: the controller did not accept the effect: ") + SDL_GetError());
  }
}

void ControllerManager::ResetFeedback() {
  // Forgetting the effect makes the SendTriggerEffect below send no effect; any counted haptics
  // energy is discarded too.
  effect_known_ = false;
  energy_sum_ = 0;
  energy_count_ = 0;
  rumble_from_haptics_ = false;
  if (!controller_) return;
  SendTriggerEffect();
  Rumble(0, 0);
}

void ControllerManager::Rumble(std::uint8_t left, std::uint8_t right) {
  if (!controller_) return;
  if (!is_dualsense_) {
    // Scales 0-255 to SDL's 0-65535 (255 × 257 = 65535), weighted by intensity: 255 at intensity 1
    // gives 21626.
    static constexpr double kStrength[4] = {0.0, 0.33, 0.5, 1.0};
    const double s = kStrength[vibration_];
    SDL_GameControllerRumble(controller_, static_cast<Uint16>(left * 257 * s), static_cast<Uint16>(right * 257 * s),
                             kRumbleMs);
    return;
  }
  std::array<std::uint8_t, kEffectsSize> effects{};
  // With vibration off the block is still sent, with zero motor values.
  const bool on = vibration_ != 0;
  if (firmware_ >= kFullMotorFirmware) {
    effects[0] = 0x02;
    effects[2] = on ? right : 0;
    effects[3] = on ? left : 0;
    effects[38] = 0x04;
  } else {
    // Older firmware drives the motors twice as hard for the same value.
    effects[0] = 0x03;
    effects[2] = on ? static_cast<std::uint8_t>(right / 2) : 0;
    effects[3] = on ? static_cast<std::uint8_t>(left / 2) : 0;
  }
  effects[1] = 0x40;
  effects[36] = PowerReduction();
  SDL_GameControllerSendEffect(controller_, effects.data(), kEffectsSize);
}

}  // namespace corvane
