// The Opus decoder behind the session's audio sink (console sound to 16-bit
// PCM) and the Opus encoder of the microphone, which feeds the audio sender:
// their state, and what only the library and its tests use (owners hold them
// through quorin/audio_sink.h).
//
// The decoder runs on the Takion receive thread (through its sink); the
// encoder on the thread that delivers microphone PCM. Neither is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio_sender.h"
#include "quorin/audio_sink.h"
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
// The same with the sender already configured (callers with their own transport).
QuorinError opus_encoder_header_sender(QuorinOpusEncoder* encoder, const QuorinAudioHeader& header,
                                       std::unique_ptr<QuorinAudioSender> sender);

}  // namespace quorin
