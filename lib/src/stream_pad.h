// The console's controller feedback packets on the Takion data channel:
// rumble (data type 7), pad info (9) and trigger effects (11). Pure: each
// turns bytes into session events through `emit`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "quorin/log.h"
#include "session_internal.h"

namespace quorin {

// The last pad-info values, compared with each new packet.
struct StreamPadState {
  std::uint8_t led_r = 0, led_g = 0, led_b = 0;
  std::uint8_t player_index = 0;
  std::uint8_t haptic_intensity = 1;
  std::uint8_t trigger_intensity = 1;
};

using StreamEventEmit = std::function<void(const SessionEvent&)>;

// "Off", "Strong", "Medium", "Weak", else "Invalid".
const char* stream_intensity_name(std::uint8_t intensity);

void stream_handle_rumble(const QuorinLog* log, const std::uint8_t* buf, std::size_t size, const StreamEventEmit& emit);
void stream_handle_trigger_effects(const QuorinLog* log, const std::uint8_t* buf, std::size_t size,
                                   const StreamEventEmit& emit);
void stream_handle_pad_info(const QuorinLog* log, StreamPadState* last, const std::uint8_t* buf, std::size_t size,
                            const StreamEventEmit& emit);

}  // namespace quorin
