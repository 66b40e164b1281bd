#include "controller_report.h"

#include <cstring>

namespace corvane {

bool ControllerReport::SameInput(const ControllerReport& o) const {
  if (buttons != o.buttons || l2 != o.l2 || r2 != o.r2 || left_x != o.left_x || left_y != o.left_y ||
      right_x != o.right_x || right_y != o.right_y)
    return false;
  for (std::size_t i = 0; i < touch.size(); i++)
    if (touch[i].id != o.touch[i].id || touch[i].x != o.touch[i].x || touch[i].y != o.touch[i].y) return false;
  return true;
}

std::array<std::uint8_t, ControllerReport::kSize> ControllerReport::Serialize() const {
  std::array<std::uint8_t, kSize> out{};
  std::size_t at = 0;
  auto put = [&](const auto& v) {
    std::memcpy(out.data() + at, &v, sizeof(v));
    at += sizeof(v);
  };
  put(buttons);
  put(l2);
  put(r2);
  put(left_x);
  put(left_y);
  put(right_x);
  put(right_y);
  for (const Touch& t : touch) {
    put(t.id);
    put(t.x);
    put(t.y);
  }
  put(static_cast<std::uint8_t>(motion_valid ? 1 : 0));
  put(gyro_x);
  put(gyro_y);
  put(gyro_z);
  put(accel_x);
  put(accel_y);
  put(accel_z);
  put(sensor_timestamp);
  return out;
}

}  // namespace corvane
