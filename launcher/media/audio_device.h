// An open SDL playback device, closed with its owner.
#pragma once

#include <SDL.h>

#include <utility>

namespace corvane {

class AudioDevice {
 public:
  AudioDevice() = default;
  explicit AudioDevice(SDL_AudioDeviceID id) : id_(id) {}
  AudioDevice(AudioDevice&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  AudioDevice& operator=(AudioDevice&& other) noexcept {
    if (this != &other) {
      reset();
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  AudioDevice(const AudioDevice&) = delete;
  AudioDevice& operator=(const AudioDevice&) = delete;
  ~AudioDevice() { reset(); }

  // Clears whatever is still queued, then closes.
  void reset() {
    if (id_ == 0) return;
    SDL_ClearQueuedAudio(id_);
    SDL_CloseAudioDevice(id_);
    id_ = 0;
  }
  SDL_AudioDeviceID get() const { return id_; }
  explicit operator bool() const { return id_ != 0; }

  // The default playback device for signed 16-bit little-endian samples,
  // queued (no callback) and with no format changes allowed, so that SDL
  // converts to whatever the hardware takes.
  static AudioDevice OpenQueued(int rate, int channels, int buffer_frames) {
    SDL_AudioSpec want{};
    want.freq = rate;
    want.format = AUDIO_S16LSB;
    want.channels = static_cast<Uint8>(channels);
    want.samples = static_cast<Uint16>(buffer_frames);
    SDL_AudioSpec have{};
    return AudioDevice(SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0));
  }

 private:
  SDL_AudioDeviceID id_ = 0;
};

}  // namespace corvane
