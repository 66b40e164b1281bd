// IntroSound: the launcher's 7.2-second stereo chime, synthesised in memory
// and played on a device of its own.
//
// Threads: main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "audio_device.h"

namespace corvane {

class IntroSound {
 public:
  static constexpr int kRate = 48000;
  static constexpr int kFrames = 345600;  // 7.2 s
  static constexpr int kBufferFrames = 1024;
  static constexpr int kMaxFadeFrames = 12000;  // 250 ms

  // The whole sound: interleaved left/right signed 16-bit samples.
  static std::vector<std::int16_t> Synthesize();

  // Opens the intro device, queues the whole sound and starts it. False
  // (logged) when no device opens.
  bool Play();
  // Skipping: fades out over at most 250 ms from where playback is, instead
  // of stopping with a click.
  void FadeOut();
  void Close() { device_.reset(); }

  const std::vector<std::int16_t>& samples() const { return samples_; }
  SDL_AudioDeviceID device() const { return device_.get(); }

 private:
  AudioDevice device_;
  std::vector<std::int16_t> samples_;
};

}  // namespace corvane
