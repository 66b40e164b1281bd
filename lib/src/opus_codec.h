// The Opus decoder behind the session's audio sink (console sound to 16-bit
// PCM) and the Opus encoder of the microphone, which feeds the audio sender.
//
// The decoder runs on the Takion receive thread (through its sink); the
// encoder on the thread that delivers microphone PCM. Neither is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio_sender.h"
#include "quorin/error.h"
#include "quorin/log.h"
#include "quorin/media_types.h"

struct OpusDecoder;
struct OpusEncoder;

namespace quorin {

struct QuorinSession;
struct QuorinTakion;

struct QuorinOpusDecoderFree {
  void operator()(OpusDecoder* d) const;
};
struct QuorinOpusEncoderFree {
  void operator()(OpusEncoder* e) const;
};

using QuorinOpusSettingsCb = void (*)(std::uint32_t channels, std::uint32_t rate, void* user);
using QuorinOpusFrameCb = void (*)(const std::int16_t* pcm, std::size_t samples_per_channel, void* user);

struct QuorinOpusDecoder {
  const QuorinLog* log = nullptr;
  std::unique_ptr<OpusDecoder, QuorinOpusDecoderFree> opus_decoder;
  QuorinAudioHeader audio_header;
  std::vector<std::int16_t> pcm_buf;  // channels * frame_size samples
  QuorinOpusSettingsCb settings_cb = nullptr;
  QuorinOpusFrameCb frame_cb = nullptr;
  void* cb_user = nullptr;
};

void quorin_opus_decoder_init(QuorinOpusDecoder* decoder, const QuorinLog* log);
void quorin_opus_decoder_fini(QuorinOpusDecoder* decoder);
void quorin_opus_decoder_set_cb(QuorinOpusDecoder* decoder, QuorinOpusSettingsCb settings_cb,
                                QuorinOpusFrameCb frame_cb, void* user);
// A sink whose callbacks are the decoder's header and frame handlers.
void opus_decoder_get_sink(QuorinOpusDecoder* decoder, QuorinAudioSink* sink);

inline constexpr std::size_t kOpusEncoderOutputSize = 40;

struct QuorinOpusEncoder {
  const QuorinLog* log = nullptr;
  std::unique_ptr<OpusEncoder, QuorinOpusEncoderFree> opus_encoder;
  QuorinAudioHeader audio_header;
  std::uint8_t opus_frame_buf[kOpusEncoderOutputSize] = {};
  std::unique_ptr<QuorinAudioSender> audio_sender;
};

void quorin_opus_encoder_init(QuorinOpusEncoder* encoder, const QuorinLog* log);
void quorin_opus_encoder_fini(QuorinOpusEncoder* encoder);
// (Re)creates the encoder and an audio sender on the session's stream.
QuorinError opus_encoder_header(QuorinOpusEncoder* encoder, const QuorinAudioHeader& header, QuorinSession* session);
// The same with the sender already configured (callers with their own transport).
QuorinError opus_encoder_header_sender(QuorinOpusEncoder* encoder, const QuorinAudioHeader& header,
                                       std::unique_ptr<QuorinAudioSender> sender);
// Encodes and sends one frame of frame_size interleaved 16-bit samples per channel.
void opus_encoder_frame(QuorinOpusEncoder* encoder, const std::int16_t* pcm);

}  // namespace quorin
