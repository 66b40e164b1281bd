// AudioPlayer: the session's decoded sound on the default output device
// through SDL's queued audio, with the queue kept short so that sound stays
// close to the picture.
//
// Threads: main thread only; SDL plays the queue on its own audio thread.
#pragma once

#include <cstdint>
#include <span>

#include "audio_device.h"

namespace corvane {

class AudioPlayer {
 public:
  static constexpr int kMinChannels = 1;
  static constexpr int kMaxChannels = 8;
  static constexpr int kMinRate = 8000;
  static constexpr int kMaxRate = 192000;
  static constexpr int kBufferFrames = 512;
  static constexpr std::uint32_t kQueueLimitMs = 200;

  // From the audio format message: closes any open device and opens one for
  // this format (even when it equals the previous one). False when the format
  // is not supported or no device opens; play then stays silent.
  bool OpenFormat(std::uint32_t channels, std::uint32_t rate);
  // From an audio data message: interleaved signed 16-bit samples.
  void Queue(std::span<const std::uint8_t> bytes);
  void Close();

  bool open() const { return static_cast<bool>(device_); }
  std::uint32_t bytes_per_second() const { return bytes_per_second_; }

 private:
  AudioDevice device_;
  std::uint32_t bytes_per_second_ = 0;
  bool first_audio_logged_ = false;
};

}  // namespace corvane
