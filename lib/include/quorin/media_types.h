// Types that the session, the stream connection, the media receivers and the
// engine share: the audio sinks (quorin/audio_sink.h), the video sample
// callback and the controller state record.
//
// These are plain records; their operations live with the component that owns
// them (controller_state.h, audio.h, video_receiver.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorin/audio_sink.h"

namespace quorin {

// One complete video frame (or a profile's parameter-set header, handed on as
// a sample of its own). Returns whether the frame was accepted. Runs on the
// Takion receive thread; the bytes are valid only during the call.
using QuorinVideoSampleCb = bool (*)(const std::uint8_t* buf, std::size_t size, std::int32_t frames_lost,
                                     bool frame_recovered, void* user);

struct QuorinControllerTouch {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::int8_t id = -1;  // negative: no touch
};

// The controller record the engine fills and the feedback sender sends.
// controller_state_set_idle gives the neutral state; these defaults are it.
struct ControllerState {
  std::uint32_t button_bits = 0;  // bits 0 to 15 are digital buttons
  std::uint8_t left_trigger = 0;
  std::uint8_t right_trigger = 0;
  std::int16_t left_stick_x = 0;
  std::int16_t left_stick_y = 0;
  std::int16_t right_stick_x = 0;
  std::int16_t right_stick_y = 0;
  std::uint8_t next_touch_id = 0;  // 0 to 127
  QuorinControllerTouch touches[2];
  float gyro_x = 0, gyro_y = 0, gyro_z = 0;
  float accel_x = 0, accel_y = 1.0f, accel_z = 0;
  float orient_x = 0, orient_y = 0, orient_z = 0, orient_w = 1.0f;
};

}  // namespace quorin
