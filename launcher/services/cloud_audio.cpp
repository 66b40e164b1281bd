/*
 * Decodes Opus frames into 48 kHz stereo 16-bit samples and passes them to the relay as engine
 * messages. The decoder is created on the first Decode, and the format message is relayed once
 * before the first samples. Reset drops both, so the next run starts afresh.
 */
#include "cloud_audio.h"

#include <opus.h>

#include "cloud_relay.h"

namespace corvane {

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
// 120 ms at 48 kHz, Opus's longest frame.
constexpr int kMaxSamplesPerChannel = 5760;

}  // namespace

void CloudAudio::DecoderFree::operator()(OpusDecoder* d) const {
  opus_decoder_destroy(d);
}

CloudAudio::CloudAudio(Relay relay)
    : relay_(std::move(relay)), pcm_(static_cast<std::size_t>(kMaxSamplesPerChannel) * kChannels) {}

CloudAudio::~CloudAudio() = default;

void CloudAudio::Reset() {
  std::lock_guard lock(mutex_);
  decoder_.reset();
  format_sent_ = false;
}

void CloudAudio::Decode(std::span<const std::uint8_t> frame) {
  std::lock_guard lock(mutex_);
  if (!decoder_) {
    int error = OPUS_OK;
    decoder_.reset(opus_decoder_create(kRate, kChannels, &error));
    // Without a decoder this frame is lost; the next one tries again.
    if (error != OPUS_OK) decoder_.reset();
    if (!decoder_) return;
  }
  if (!format_sent_) {
    format_sent_ = true;
    relay_(AudioFormatMessage());
  }
  const int n = opus_decode(decoder_.get(), frame.data(), static_cast<opus_int32>(frame.size()), pcm_.data(),
                            kMaxSamplesPerChannel, 0);
  // n counts samples per channel; a 20 ms frame gives 960, so 1920 interleaved samples are
  // relayed.
  if (n <= 0) return;
  relay_(AudioSamplesMessage(std::span<const std::int16_t>(pcm_.data(), static_cast<std::size_t>(n) * kChannels)));
}

}  // namespace corvane
