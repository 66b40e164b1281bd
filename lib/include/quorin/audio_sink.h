// Where the session's sound goes: the stream's audio format, the audio sink
// the receivers feed, and the library's Opus decoder as such a sink. The
// microphone's Opus encoder sends what it encodes on a session's stream.
//
// A sink's callbacks run on the Takion receive thread. The decoder and the
// encoder are not locked: each is used from one thread at a time (the
// decoder by its sink, the encoder by whoever delivers microphone PCM).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "quorin/error.h"
#include "quorin/log.h"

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

struct QuorinSession;
struct QuorinOpusDecoder;
struct QuorinOpusEncoder;

// The decoder's output: the format once per announced header, then 16-bit
// interleaved PCM per frame (a lost frame comes out concealed).
using QuorinOpusSettingsCb = void (*)(std::uint32_t channels, std::uint32_t rate, void* user);
using QuorinOpusFrameCb = void (*)(const std::int16_t* pcm, std::size_t samples_per_channel, void* user);

struct QuorinOpusDecoderDelete {
  void operator()(QuorinOpusDecoder* decoder) const;
};
using QuorinOpusDecoderPtr = std::unique_ptr<QuorinOpusDecoder, QuorinOpusDecoderDelete>;

QuorinOpusDecoderPtr opus_decoder_new(const QuorinLog* log, QuorinOpusSettingsCb settings_cb,
                                      QuorinOpusFrameCb frame_cb, void* user);
// A sink whose callbacks are the decoder's header and frame handlers.
void opus_decoder_get_sink(QuorinOpusDecoder* decoder, QuorinAudioSink* sink);

struct QuorinOpusEncoderDelete {
  void operator()(QuorinOpusEncoder* encoder) const;
};
using QuorinOpusEncoderPtr = std::unique_ptr<QuorinOpusEncoder, QuorinOpusEncoderDelete>;

QuorinOpusEncoderPtr opus_encoder_new(const QuorinLog* log);
// (Re)creates the encoder and an audio sender on the session's running stream.
QuorinError opus_encoder_header(QuorinOpusEncoder* encoder, const QuorinAudioHeader& header, QuorinSession* session);
// Encodes and sends one frame of frame_size interleaved 16-bit samples per channel.
void opus_encoder_frame(QuorinOpusEncoder* encoder, const std::int16_t* pcm);

}  // namespace quorin
