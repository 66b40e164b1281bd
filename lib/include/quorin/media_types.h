// Types that the session, the stream connection, the media receivers and the
// engine share: the stream's audio format, the audio sinks, the video sample
// callback and the controller state record.
//
// These are plain records; their operations live with the component that owns
// them (controller_state.h, audio.h, video_receiver.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorin {

// The stream's audio format. Wire form: 14 bytes, big-endian, the same in
// both directions (channels, bits, rate, frame_size, unknown).
struct QuorinAudioHeader {
  std::uint8_t channels = 0;
  std::uint8_t bits = 0;
  std::uint32_t rate = 0;
  std::uint32_t frame_size = 0;  // samples per channel in one frame
  std::uint32_t unknown = 0;     // carried, not interpreted
};

inline constexpr std::size_t kAudioHeaderSize = 14;

using QuorinAudioSinkHeaderCb = void (*)(const QuorinAudioHeader* header, void* user);
// A call with no bytes and size 0 marks a lost frame.
using QuorinAudioSinkFrameCb = void (*)(const std::uint8_t* buf, std::size_t size, void* user);

struct QuorinAudioSink {
  void* user = nullptr;
  QuorinAudioSinkHeaderCb header_cb = nullptr;
  QuorinAudioSinkFrameCb frame_cb = nullptr;
};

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
