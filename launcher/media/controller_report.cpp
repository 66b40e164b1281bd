/*
 * Compares two reports to decide whether input changed. It also encodes a report into message 42's
 * bytes by copying its fields into the ostrel controller state and running that state's encoder.
 */
#include "controller_report.h"

#include "ostrel/media_messages.h"

namespace corvane {

bool ControllerReport::SameInput(const ControllerReport& o) const {
  if (buttons != o.buttons || l2 != o.l2 || r2 != o.r2 || left_x != o.left_x || left_y != o.left_y ||
      right_x != o.right_x || right_y != o.right_y)
    return false;
  // Finger ids are compared too, so a finger lifted and pressed again at the same spot, which gets
  // a new id, still counts as a change.
  for (std::size_t i = 0; i < touch.size(); i++)
    if (touch[i].id != o.touch[i].id || touch[i].x != o.touch[i].x || touch[i].y != o.touch[i].y) return false;
  return true;
}

std::array<std::uint8_t, ControllerReport::kSize> ControllerReport::Serialize() const {
  ostrel::ControllerState s;
  s.buttons = buttons;
  s.l2 = l2;
  s.r2 = r2;
  s.left_x = left_x;
  s.left_y = left_y;
  s.right_x = right_x;
  s.right_y = right_y;
  for (std::size_t i = 0; i < touch.size(); i++) s.touches[i] = {touch[i].id, touch[i].x, touch[i].y};
  // The motion fields are copied even when motion_valid is false, carrying the resting defaults.
  s.has_motion = motion_valid;
  s.gyro = {gyro_x, gyro_y, gyro_z};
  s.accel = {accel_x, accel_y, accel_z};
  s.timestamp_us = sensor_timestamp;
  return ostrel::encode_controller_state(s);
}

}  // namespace corvane
