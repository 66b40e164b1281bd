// The controller states `ostrel-ctl play --input FILE` sends, one per line:
//
//   TIME BUTTONS [L2 R2 [LX LY RX RY]]
//
// TIME: seconds since streaming began (a decimal number, non-decreasing);
// BUTTONS: the client button bits in hexadecimal (0x optional; bit 0 cross,
// 1 circle, 2 square, 3 triangle, 4-7 up, down, left, right, 8 L1, 9 R1,
// 10 L3, 11 R3, 12 options, 13 share, 14 PS, 15 touch pad); L2, R2: 0-255;
// LX LY RX RY: stick positions -32768 to 32767. Missing fields are 0. '#'
// starts a comment to the end of the line; blank lines are skipped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ostrel/media_messages.h"

namespace ctl {

struct TimedControllerState {
  double seconds = 0;
  std::uint32_t buttons = 0;
  std::uint8_t l2 = 0, r2 = 0;
  std::int16_t sticks[4] = {};
};

// The states of the text, in order; false with *error naming the line.
bool parse_play_input(const std::string& text, std::vector<TimedControllerState>* out, std::string* error);

// The 57-byte ControllerState (42) message: no touches, no motion.
ostrel::MessageBuilder controller_state_message(const TimedControllerState& s);

}  // namespace ctl
