// Operations on the controller record and the two payloads the console reads
// it from: the feedback state (sticks and motion) and the button history.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorin/media_types.h"

namespace quorin {

void controller_state_set_idle(ControllerState* state);
bool controller_state_equals(const ControllerState& a, const ControllerState& b);

// 25 bytes, 28 when the Takion protocol version is above 9.
inline constexpr std::size_t kFeedbackStateSizeMax = 28;
std::size_t feedback_state_size(std::uint32_t protocol_version);
// Writes feedback_state_size(protocol_version) bytes.
void feedback_state_format(std::uint8_t* buf, const ControllerState& state, std::uint32_t protocol_version);
std::uint32_t feedback_orientation_pack(float x, float y, float z, float w);

// One button history event: 2, 3 or 5 bytes.
struct QuorinFeedbackHistoryEvent {
  std::uint8_t buf[5] = {};
  std::size_t len = 0;
};

// Button bit 0..15 pressed or released; false when the bit has no event code.
bool feedback_history_event_set_button(QuorinFeedbackHistoryEvent* event, std::uint64_t button, bool pressed);
bool feedback_history_event_set_trigger(QuorinFeedbackHistoryEvent* event, bool right, std::uint8_t value);
void feedback_history_event_set_touchpad(QuorinFeedbackHistoryEvent* event, bool down, std::uint8_t id, std::uint16_t x,
                                         std::uint16_t y);

}  // namespace quorin
