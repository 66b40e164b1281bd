/*
 * Converts a ControllerState into the console's byte formats. feedback_state_format writes a 0xa0
 * tag, then gyro and acceleration scaled to 16 bits little-endian, then the orientation quaternion
 * packed into 32 bits by feedback_orientation_pack, then the four sticks big-endian. The
 * feedback_history_event_set functions build short events for buttons, triggers and touches.
 * controller_state_equals compares motion values with a tolerance and everything else exactly.
 */
#include "controller_state.h"

#include <algorithm>
#include <cmath>

namespace quorin {

namespace {

constexpr float kFloatTolerance = 0.0000001f;

bool near(float a, float b) {
  return std::fabs(a - b) <= kFloatTolerance;
}

// (value + offset) * 65535 / range in single precision, truncated; values
// outside the sensor's range are held at its ends rather than wrapped.
std::uint16_t scale_u16(float value, float offset, float range) {
  const float v = (value + offset) * 65535.0f / range;
  // Example: a gyro reading of 0 with offset 30 and range 60 gives 30 * 65535 / 60 = 32767.5,
  // stored as 32767; readings of -30 or below give 0.
  if (!(v >= 0.0f)) return 0;  // also NaN
  if (v >= 65535.0f) return 65535;
  return static_cast<std::uint16_t>(v);
}

void put_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_be16(std::uint8_t* p, std::int16_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  p[0] = static_cast<std::uint8_t>(u >> 8);
  p[1] = static_cast<std::uint8_t>(u);
}

struct ButtonCode {
  std::uint8_t pressed;
  std::uint8_t released;  // 0: a 3-byte event with the value
};

// Indexed by button bit. An entry with a released code yields a 2-byte event whose second byte
// differs for press and release; the other entries yield a 3-byte event ending in 0xff or 0x00.
constexpr ButtonCode kButtonCodes[16] = {
    {0x88, 0}, {0x89, 0}, {0x8a, 0},    {0x8b, 0},    {0x82, 0},    {0x83, 0},    {0x80, 0},    {0x81, 0},
    {0x84, 0}, {0x85, 0}, {0xaf, 0x8f}, {0xb0, 0x90}, {0xac, 0x8c}, {0xad, 0x8d}, {0xb1, 0x91}, {0xae, 0x8e},
};

}  // namespace

void controller_state_set_idle(ControllerState* state) {
  *state = ControllerState{};
}

bool controller_state_equals(const ControllerState& a, const ControllerState& b) {
  if (a.button_bits != b.button_bits || a.left_trigger != b.left_trigger || a.right_trigger != b.right_trigger ||
      a.left_stick_x != b.left_stick_x || a.left_stick_y != b.left_stick_y || a.right_stick_x != b.right_stick_x ||
      a.right_stick_y != b.right_stick_y)
    return false;
  for (int i = 0; i < 2; i++) {
    const auto& ta = a.touches[i];
    const auto& tb = b.touches[i];
    if (ta.id != tb.id) return false;
    // An inactive touch (negative id) matches on its id alone, and its stale coordinates are
    // ignored.
    if (ta.id >= 0 && (ta.x != tb.x || ta.y != tb.y)) return false;
  }
  // Motion values count as equal within 1e-7, while buttons, triggers, sticks and touches must
  // match exactly.
  return near(a.gyro_x, b.gyro_x) && near(a.gyro_y, b.gyro_y) && near(a.gyro_z, b.gyro_z) &&
         near(a.accel_x, b.accel_x) && near(a.accel_y, b.accel_y) && near(a.accel_z, b.accel_z) &&
         near(a.orient_x, b.orient_x) && near(a.orient_y, b.orient_y) && near(a.orient_z, b.orient_z) &&
         near(a.orient_w, b.orient_w);
}

std::size_t feedback_state_size(std::uint32_t protocol_version) {
  return protocol_version > 9 ? 28 : 25;
}

std::uint32_t feedback_orientation_pack(float x, float y, float z, float w) {
  const float q[4] = {x, y, z, w};
  int largest = 0;
  // The strict > keeps the first of several equally large components.
  for (int i = 1; i < 4; i++)
    if (std::fabs(q[i]) > std::fabs(q[largest])) largest = i;
  // Bit 0 holds the sign of the largest component and bits 1 and 2 hold its index; the largest
  // component itself is not stored.
  std::uint32_t packed = (q[largest] < 0 ? 1u : 0u) | (static_cast<std::uint32_t>(largest) << 1);
  const double half_sqrt2 = 1.0 / std::sqrt(2.0);
  int shift = 3;
  for (int i = 0; i < 4; i++) {
    if (i == largest) continue;
    const double c = std::clamp(static_cast<double>(q[i]), -half_sqrt2, half_sqrt2);
    // Each remaining component is clamped to ±1/√2 and mapped onto 0 to 511, where 361.33 is 511 /
    // √2; a component of 0 maps to 255. The three 9-bit values fill bits 3 to 29 in x, y, z, w
    // order, skipping the largest.
    const auto v = static_cast<std::uint32_t>((c + half_sqrt2) * 361.33156518632575);
    packed |= (std::min<std::uint32_t>(v, 511)) << shift;
    shift += 9;
  }
  return packed;
}

void feedback_state_format(std::uint8_t* buf, const ControllerState& s, std::uint32_t protocol_version) {
  buf[0] = 0xa0;
  put_le16(buf + 1, scale_u16(s.gyro_x, 30.0f, 60.0f));
  put_le16(buf + 3, scale_u16(s.gyro_y, 30.0f, 60.0f));
  put_le16(buf + 5, scale_u16(s.gyro_z, 30.0f, 60.0f));
  put_le16(buf + 7, scale_u16(s.accel_x, 5.0f, 10.0f));
  put_le16(buf + 9, scale_u16(s.accel_y, 5.0f, 10.0f));
  put_le16(buf + 11, scale_u16(s.accel_z, 5.0f, 10.0f));
  const std::uint32_t orient = feedback_orientation_pack(s.orient_x, s.orient_y, s.orient_z, s.orient_w);
  // The packed orientation goes out little-endian in bytes 13 to 16.
  for (int i = 0; i < 4; i++) buf[13 + i] = static_cast<std::uint8_t>(orient >> (8 * i));
  put_be16(buf + 17, s.left_stick_x);
  put_be16(buf + 19, s.left_stick_y);
  put_be16(buf + 21, s.right_stick_x);
  put_be16(buf + 23, s.right_stick_y);
  // buf must hold 28 bytes for versions above 9 and 25 otherwise, matching feedback_state_size.
  if (protocol_version > 9) {
    buf[25] = 0;
    buf[26] = 0;
    buf[27] = 1;
  }
}

bool feedback_history_event_set_button(QuorinFeedbackHistoryEvent* event, std::uint64_t button, bool pressed) {
  // Bits 16 and above have no code, and the event is left untouched.
  if (button >= 16) return false;
  const ButtonCode& code = kButtonCodes[button];
  event->buf[0] = 0x80;
  if (code.released) {
    event->buf[1] = pressed ? code.pressed : code.released;
    event->len = 2;
  } else {
    event->buf[1] = code.pressed;
    event->buf[2] = pressed ? 0xff : 0x00;
    event->len = 3;
  }
  return true;
}

bool feedback_history_event_set_trigger(QuorinFeedbackHistoryEvent* event, bool right, std::uint8_t value) {
  event->buf[0] = 0x80;
  event->buf[1] = right ? 0x87 : 0x86;
  event->buf[2] = value;
  event->len = 3;
  return true;
}

void feedback_history_event_set_touchpad(QuorinFeedbackHistoryEvent* event, bool down, std::uint8_t id, std::uint16_t x,
                                         std::uint16_t y) {
  // 0xd0 marks a touch going down and 0xc0 a lift; the id keeps only its low 7 bits.
  event->buf[0] = down ? 0xd0 : 0xc0;
  // Only the low 12 bits of x and of y are sent, x first. Example: x = 0x123 and y = 0x456 give
  // the bytes 0x12, 0x34, 0x56.
  event->buf[1] = id & 0x7f;
  event->buf[2] = static_cast<std::uint8_t>((x >> 4) & 0xff);
  event->buf[3] = static_cast<std::uint8_t>(((x & 0xf) << 4) | ((y >> 8) & 0xf));
  event->buf[4] = static_cast<std::uint8_t>(y & 0xff);
  event->len = 5;
}

}  // namespace quorin
