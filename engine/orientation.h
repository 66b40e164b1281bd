// The controller's orientation, integrated from its gyro samples so that the
// console sees a quaternion beside the raw motion.
// Not thread-safe: fed from the reader thread only.
#pragma once

#include <cstdint>

#include "quorin/media_types.h"

namespace ostrel {

class OrientationTracker {
 public:
  // Back to upright (w = 1) with no previous sample.
  void reset();
  // gyro in radians per second, accel in g, timestamp in microseconds.
  void update(const float gyro[3], const float accel[3], std::uint64_t timestamp_us);
  // Writes the last motion and the orientation into the state.
  void apply(quorin::ControllerState& state) const;

 private:
  float gyro_[3] = {0, 0, 0};
  float accel_[3] = {0, 1.0f, 0};
  float q_[4] = {0, 0, 0, 1.0f};  // x, y, z, w
  std::uint64_t last_us_ = 0;
  bool have_sample_ = false;
};

}  // namespace ostrel
