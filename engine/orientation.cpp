/*
 * Keeps the latest gyro and accelerometer sample and integrates the gyro into a unit quaternion;
 * update feeds it per sample and apply copies the result into the controller state sent to the
 * console.
 */
#include "orientation.h"

#include <cmath>

namespace ostrel {

namespace {
// A gap longer than this is a pause in the samples, not motion to integrate.
constexpr double kMaxStepSeconds = 0.1;
}  // namespace

void OrientationTracker::reset() {
  *this = OrientationTracker{};
}

void OrientationTracker::update(const float gyro[3], const float accel[3], std::uint64_t timestamp_us) {
  for (int i = 0; i < 3; i++) {
    gyro_[i] = gyro[i];
    accel_[i] = accel[i];
  }
  const bool first = !have_sample_;
  const std::uint64_t previous = last_us_;
  have_sample_ = true;
  last_us_ = timestamp_us;
  // The first sample and any timestamp that does not advance only set the clock; the motion above
  // is still stored for apply.
  if (first || timestamp_us <= previous) return;
  const double dt = static_cast<double>(timestamp_us - previous) / 1e6;
  if (dt > kMaxStepSeconds) return;

  // q += 0.5 * q * (0, gyro) * dt, then normalised.
  const double x = q_[0], y = q_[1], z = q_[2], w = q_[3];
  const double gx = gyro[0], gy = gyro[1], gz = gyro[2];
  // With samples 1000 µs apart, dt is 0.001 and h 0.0005; from upright at gz = 1 rad/s, nz becomes
  // 0.0005 before normalising.
  const double h = 0.5 * dt;
  double nx = x + h * (w * gx + y * gz - z * gy);
  double ny = y + h * (w * gy - x * gz + z * gx);
  double nz = z + h * (w * gz + x * gy - y * gx);
  double nw = w + h * (-x * gx - y * gy - z * gz);
  const double norm = std::sqrt(nx * nx + ny * ny + nz * nz + nw * nw);
  // A NaN norm fails norm > 0 as well, so bad gyro input leaves the previous orientation.
  if (!(norm > 0) || !std::isfinite(norm)) return;
  q_[0] = static_cast<float>(nx / norm);
  q_[1] = static_cast<float>(ny / norm);
  q_[2] = static_cast<float>(nz / norm);
  q_[3] = static_cast<float>(nw / norm);
}

void OrientationTracker::apply(quorin::ControllerState& s) const {
  s.gyro_x = gyro_[0];
  s.gyro_y = gyro_[1];
  s.gyro_z = gyro_[2];
  s.accel_x = accel_[0];
  s.accel_y = accel_[1];
  s.accel_z = accel_[2];
  s.orient_x = q_[0];
  s.orient_y = q_[1];
  s.orient_z = q_[2];
  s.orient_w = q_[3];
}

}  // namespace ostrel
