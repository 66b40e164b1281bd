/*
 * Plays a console haptics stream on the DualSense's sound device. Available looks through the
 * playback devices for a name containing "DualSense" and opens one as 48000 Hz, 16-bit, 4-channel,
 * retrying no sooner than kRetryMs after a failed attempt. Play widens each 3000 Hz input frame
 * into kUpsample interpolated output frames on channels 2 and 3 and queues them. If the device
 * stops, Play calls Close, which clears the attempt time so the next Available searches again at
 * once.
 */
#include "haptics_device.h"

#include <cstring>
#include <vector>

#include "log.h"

namespace corvane {

namespace {

constexpr char kDualSense[] = "DualSense";
constexpr std::size_t kInputFrameBytes = 4;

// Reads two little-endian bytes as a signed value: 0x00, 0x80 gives -32768. The caller keeps at +
// 1 within the payload.
std::int16_t Sample(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8)));
}

}  // namespace

int AudioOutputs::Count() {
  return SDL_GetNumAudioDevices(0);
}

std::string AudioOutputs::Name(int index) {
  const char* name = SDL_GetAudioDeviceName(index, 0);
  return name ? name : "";
}

SDL_AudioDeviceID AudioOutputs::Open(int index, const SDL_AudioSpec& want, SDL_AudioSpec& have, int allowed_changes) {
  return SDL_OpenAudioDevice(SDL_GetAudioDeviceName(index, 0), 0, &want, &have, allowed_changes);
}

HapticsDevice::HapticsDevice(std::unique_ptr<AudioOutputs> outputs) : outputs_(std::move(outputs)) {}

bool HapticsDevice::Available(std::uint64_t now_ms) {
  if (device_) return true;
  // Within kRetryMs of a failed attempt, this returns without scanning the devices.
  if (attempted_ && now_ms - last_attempt_ms_ < kRetryMs) return false;
  attempted_ = true;
  last_attempt_ms_ = now_ms;
  SDL_AudioSpec want{};
  want.freq = kRate;
  want.format = AUDIO_S16LSB;
  want.channels = kChannels;
  want.samples = kBufferFrames;
  const int count = outputs_->Count();
  for (int i = 0; i < count; i++) {
    const std::string name = outputs_->Name(i);
    if (name.find(kDualSense) == std::string::npos) continue;
    SDL_AudioSpec have{};
    // Channel changes are allowed, so a device set to stereo still opens, and have reports its
    // real channel count.
    AudioDevice opened(outputs_->Open(i, want, have, SDL_AUDIO_ALLOW_CHANNELS_CHANGE));
    if (!opened) continue;
    if (have.channels == kChannels) {
      device_ = std::move(opened);
      last_left_ = last_right_ = 0;
      SDL_PauseAudioDevice(device_.get(), 0);
      LogLine("Haptics: using the DualSense actuators (" + name + ").");
      return true;
    }
    // Windows hands the actuators only to a 4-channel device; in stereo the
    // haptics would come out of the controller's speaker instead.
    opened.reset();
    if (!advice_logged_) {
      LogLine("Haptics: the DualSense sound device is set to " + std::to_string(have.channels) +
              " channels. Set it to 4 channels (Quadraphonic) in Windows Sound settings > DualSense > Speaker setup "
              "to get real haptics. Using rumble instead.");
      advice_logged_ = true;
    }
    // The first DualSense device that opens with another channel count ends the scan.
    return false;
  }
  return false;
}

void HapticsDevice::Play(std::span<const std::uint8_t> payload) {
  // A 10-byte payload gives 2 frames, and its last 2 bytes are ignored.
  const std::size_t n = payload.size() / kInputFrameBytes;
  if (!device_ || n == 0) return;
  // Zero-filled, so skipping channels 0 and 1 leaves them silent.
  std::vector<std::int16_t> out(n * kUpsample * kChannels, 0);
  std::size_t at = 0;
  for (std::size_t f = 0; f < n; f++) {
    const int left = Sample(payload, f * kInputFrameBytes);
    const int right = Sample(payload, f * kInputFrameBytes + 2);
    for (int k = 0; k < kUpsample; k++) {
      // Channels 0 and 1 (the speakers' pair) stay silent.
      at += 2;
      // Steps linearly from the previous input sample to this one. With last 0 and left 1600, k =
      // 0 gives 100 and k = 15 gives 1600. last_left_ carries the start point across calls.
      out[at++] = static_cast<std::int16_t>(last_left_ + (k + 1) * (left - last_left_) / kUpsample);
      out[at++] = static_cast<std::int16_t>(last_right_ + (k + 1) * (right - last_right_) / kUpsample);
    }
    last_left_ = static_cast<std::int16_t>(left);
    last_right_ = static_cast<std::int16_t>(right);
  }
  // Haptics that lag the picture feel wrong: beyond 40 ms queued, start afresh.
  if (SDL_GetQueuedAudioSize(device_.get()) > kMaxQueuedBytes) SDL_ClearQueuedAudio(device_.get());
  const auto bytes = static_cast<Uint32>(out.size() * sizeof(std::int16_t));
  // SDL keeps an unplugged device's id valid but stops it.
  if (SDL_GetAudioDeviceStatus(device_.get()) == SDL_AUDIO_STOPPED ||
      SDL_QueueAudio(device_.get(), out.data(), bytes) != 0) {
    LogLine("Haptics: the DualSense sound device went away.");
    // Close lets the next Available search again at once.
    Close();
  }
}

void HapticsDevice::Close() {
  device_.reset();
  attempted_ = false;
  last_attempt_ms_ = 0;
}

}  // namespace corvane
