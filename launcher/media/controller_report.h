// ControllerReport: one frame's controller state, the payload of message 42.
#pragma once

#include <array>
#include <cstdint>

#include "ostrel/media_messages.h"

namespace corvane {

// Button bits of the report, from SDL's game-controller buttons.
namespace report_button {
inline constexpr std::uint32_t kDpadUp = 0x0001;
inline constexpr std::uint32_t kDpadDown = 0x0002;
inline constexpr std::uint32_t kDpadLeft = 0x0004;
inline constexpr std::uint32_t kDpadRight = 0x0008;
inline constexpr std::uint32_t kCross = 0x0010;
inline constexpr std::uint32_t kCircle = 0x0020;
inline constexpr std::uint32_t kSquare = 0x0040;
inline constexpr std::uint32_t kTriangle = 0x0080;
inline constexpr std::uint32_t kL1 = 0x0100;
inline constexpr std::uint32_t kR1 = 0x0200;
inline constexpr std::uint32_t kL3 = 0x0400;
inline constexpr std::uint32_t kR3 = 0x0800;
inline constexpr std::uint32_t kCreate = 0x1000;
inline constexpr std::uint32_t kOptions = 0x2000;
inline constexpr std::uint32_t kTouchpad = 0x4000;
inline constexpr std::uint32_t kPs = 0x8000;
}  // namespace report_button

struct ControllerReport {
  static constexpr std::size_t kSize = ostrel::kControllerStateSize;
  static constexpr std::uint8_t kNoFinger = ostrel::kNoTouch;
  static constexpr float kStandardGravity = 9.80665f;

  struct Touch {
    std::uint8_t id = kNoFinger;
    std::uint16_t x = 0;  // 0-1919
    std::uint16_t y = 0;  // 0-1079
  };

  std::uint32_t buttons = 0;
  std::uint8_t l2 = 0;
  std::uint8_t r2 = 0;
  std::int16_t left_x = 0, left_y = 0, right_x = 0, right_y = 0;
  std::array<Touch, 2> touch{};
  bool motion_valid = false;
  float gyro_x = 0, gyro_y = 0, gyro_z = 0;        // rad/s
  float accel_x = 0, accel_y = 1.0f, accel_z = 0;  // g; at rest the controller feels one g downwards
  std::uint64_t sensor_timestamp = 0;              // µs

  // The empty (neutral) report: nothing pressed, no fingers, resting.
  static ControllerReport Empty() { return ControllerReport{}; }

  // Whether buttons, triggers, sticks or fingers differ (motion is not compared).
  bool SameInput(const ControllerReport& o) const;

  // The 57 bytes of message 42, little-endian.
  std::array<std::uint8_t, kSize> Serialize() const;
};

}  // namespace corvane
