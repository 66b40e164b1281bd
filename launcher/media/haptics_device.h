// HapticsDevice: the DualSense's own sound device, whose third and fourth
// channels drive the two haptic actuators. The console's haptics stream
// (3000 stereo samples a second) is played on it, upsampled to 48000 Hz.
//
// Threads: main thread only; SDL plays the queue on its audio thread.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "audio_device.h"

namespace corvane {

// The playback devices SDL knows, by index. SDL's calls are the default; a
// test names a stand-in device, since no machine here has a DualSense.
class AudioOutputs {
 public:
  virtual ~AudioOutputs() = default;
  virtual int Count();
  virtual std::string Name(int index);
  virtual SDL_AudioDeviceID Open(int index, const SDL_AudioSpec& want, SDL_AudioSpec& have, int allowed_changes);
};

class HapticsDevice {
 public:
  static constexpr int kRate = 48000;
  static constexpr int kChannels = 4;
  static constexpr int kBufferFrames = 480;
  static constexpr int kUpsample = 16;  // 3000 Hz to 48000 Hz
  static constexpr std::uint64_t kRetryMs = 3000;
  static constexpr Uint32 kMaxQueuedBytes = 15360;  // 40 ms of 4-channel samples

  explicit HapticsDevice(std::unique_ptr<AudioOutputs> outputs = std::make_unique<AudioOutputs>());

  // Opens the DualSense sound device if none is open and the last attempt
  // is at least 3 s old; true when one is open and has 4 channels.
  bool Available(std::uint64_t now_ms);
  bool Available() { return Available(SDL_GetTicks64()); }
  // Haptics sample frames (left, right; signed 16-bit little-endian); a
  // trailing partial frame is ignored.
  void Play(std::span<const std::uint8_t> payload);
  // Closes the device and allows an immediate new attempt.
  void Close();

  bool is_open() const { return static_cast<bool>(device_); }
  SDL_AudioDeviceID device_id() const { return device_.get(); }

 private:
  std::unique_ptr<AudioOutputs> outputs_;
  AudioDevice device_;
  std::uint64_t last_attempt_ms_ = 0;
  bool attempted_ = false;
  std::int16_t last_left_ = 0;
  std::int16_t last_right_ = 0;
  bool advice_logged_ = false;
};

}  // namespace corvane
