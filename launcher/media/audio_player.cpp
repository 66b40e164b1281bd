/*
 * Opens one SDL queued playback device per audio format message and feeds it sample data, dropping
 * the backlog once it exceeds a time limit. Queue does nothing until OpenFormat succeeds, because
 * it needs both the device and the bytes_per_second_ that OpenFormat sets.
 */
#include "audio_player.h"

#include <string>

#include "log.h"

namespace corvane {

bool AudioPlayer::OpenFormat(std::uint32_t channels, std::uint32_t rate) {
  // The old device is closed first, so a failed open leaves the player closed and Queue silent.
  device_.reset();
  bytes_per_second_ = 0;
  if (channels < kMinChannels || channels > kMaxChannels || rate < kMinRate || rate > kMaxRate) {
    LogErrorLine("Audio: unsupported format (" + std::to_string(channels) + " channels, " + std::to_string(rate) +
                 " Hz).");
    return false;
  }
  device_ = AudioDevice::OpenQueued(static_cast<int>(rate), static_cast<int>(channels), kBufferFrames);
  if (!device_) {
    LogErrorLine(std::string("Audio: could not open the device: ") + SDL_GetError());
    return false;
  }
  first_audio_logged_ = false;
  // Two bytes per 16-bit sample: for example, 2 channels at 48000 Hz give 192000 bytes a second,
  // so the 200 ms limit is 38400 bytes.
  bytes_per_second_ = channels * rate * 2;
  // SDL opens devices paused; passing zero unpauses the device so queued data plays.
  SDL_PauseAudioDevice(device_.get(), 0);
  LogLine("Audio: " + std::to_string(channels) + " channels, " + std::to_string(rate) + " Hz");
  return true;
}

void AudioPlayer::Queue(std::span<const std::uint8_t> bytes) {
  if (!device_ || bytes.empty()) return;
  // A backlog is dropped whole rather than played late: the new data starts a fresh queue.
  if (SDL_GetQueuedAudioSize(device_.get()) > bytes_per_second_ * kQueueLimitMs / 1000)
    SDL_ClearQueuedAudio(device_.get());
  if (SDL_QueueAudio(device_.get(), bytes.data(), static_cast<Uint32>(bytes.size())) != 0) {
    LogErrorLine(std::string("Audio: queue failed: ") + SDL_GetError());
    return;
  }
  if (!first_audio_logged_) {
    first_audio_logged_ = true;
    LogLine("First audio received.");
  }
}

void AudioPlayer::Close() {
  device_.reset();
  bytes_per_second_ = 0;
}

}  // namespace corvane
