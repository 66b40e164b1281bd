/*
 * Opus decoding of console audio and Opus encoding of microphone audio. The decoder is driven
 * through sink callbacks. The header callback rebuilds the libopus decoder and PCM buffer and then
 * reports the settings. Each frame callback decodes into that buffer and passes the samples on.
 * The encoder needs opus_encoder_header_sender first, which installs the audio sender and creates
 * a low-delay libopus encoder. opus_encoder_frame then encodes one frame and forwards it only when
 * it is exactly kOpusEncoderOutputSize bytes. After a failed header, frames are logged and
 * dropped.
 */
#include "opus_codec.h"

#include <opus/opus.h>

namespace quorin {

namespace {

void decoder_header_cb(const QuorinAudioHeader* header, void* user) {
  auto* dec = static_cast<QuorinOpusDecoder*>(user);
  dec->audio_header = *header;
  // The old decoder is freed before a new one is made, so a repeated header replaces it. The
  // header is stored even if creation then fails.
  dec->opus_decoder.reset();
  int err = OPUS_OK;
  dec->opus_decoder.reset(opus_decoder_create(static_cast<opus_int32>(header->rate), header->channels, &err));
  if (err != OPUS_OK || !dec->opus_decoder) {
    QUORIN_LOGE(dec->log, "QuorinOpusDecoder failed to initialize opus decoder: %s", opus_strerror(err));
    dec->opus_decoder.reset();
    return;
  }
  QUORIN_LOGI(dec->log, "QuorinOpusDecoder initialized");
  try {
    // The buffer holds channels × frame_size samples, for example 2 × 480 = 960 int16 values.
    // Allocation failure drops the decoder so later frames are refused.
    dec->pcm_buf.assign(static_cast<std::size_t>(header->channels) * header->frame_size, 0);
  } catch (const std::bad_alloc&) {
    QUORIN_LOGE(dec->log, "QuorinOpusDecoder failed to alloc pcm buffer");
    dec->opus_decoder.reset();
    return;
  }
  // Settings are reported only once both the decoder and the buffer exist.
  if (dec->settings_cb) dec->settings_cb(header->channels, header->rate, dec->cb_user);
}

void decoder_frame_cb(const std::uint8_t* buf, std::size_t size, void* user) {
  auto* dec = static_cast<QuorinOpusDecoder*>(user);
  if (!dec->opus_decoder) {
    QUORIN_LOGE(dec->log, "Received audio frame, but opus decoder is not initialized");
    return;
  }
  // No bytes: the frame was lost and Opus conceals it.
  const int r = opus_decode(dec->opus_decoder.get(), size ? buf : nullptr, static_cast<opus_int32>(size),
                            dec->pcm_buf.data(), static_cast<int>(dec->audio_header.frame_size), 0);
  // A positive result is the number of samples per channel. Zero and negative error codes are
  // logged and the frame is skipped.
  if (r < 1) {
    QUORIN_LOGE(dec->log, "Decoding audio frame with opus failed: %s", opus_strerror(r));
    return;
  }
  // The frame callback receives that per-channel count, not the total number of interleaved
  // samples.
  if (dec->frame_cb) dec->frame_cb(dec->pcm_buf.data(), static_cast<std::size_t>(r), dec->cb_user);
}

}  // namespace

void QuorinOpusDecoderFree::operator()(OpusDecoder* d) const {
  opus_decoder_destroy(d);
}
void QuorinOpusEncoderFree::operator()(OpusEncoder* e) const {
  opus_encoder_destroy(e);
}

void quorin_opus_decoder_init(QuorinOpusDecoder* decoder, const QuorinLog* log) {
  decoder->log = log;
  decoder->opus_decoder.reset();
  decoder->audio_header = QuorinAudioHeader{};
  decoder->pcm_buf.clear();
}

void quorin_opus_decoder_fini(QuorinOpusDecoder* decoder) {
  decoder->opus_decoder.reset();
  decoder->pcm_buf.clear();
}

void quorin_opus_decoder_set_cb(QuorinOpusDecoder* decoder, QuorinOpusSettingsCb settings_cb,
                                QuorinOpusFrameCb frame_cb, void* user) {
  decoder->settings_cb = settings_cb;
  decoder->frame_cb = frame_cb;
  decoder->cb_user = user;
}

// The sink's user is the decoder itself, so the decoder must outlive every use of the sink.
void opus_decoder_get_sink(QuorinOpusDecoder* decoder, QuorinAudioSink* sink) {
  sink->user = decoder;
  sink->header_cb = decoder_header_cb;
  sink->frame_cb = decoder_frame_cb;
}

// The decoder is finished before deletion, which releases the libopus state and the buffer.
void QuorinOpusDecoderDelete::operator()(QuorinOpusDecoder* decoder) const {
  quorin_opus_decoder_fini(decoder);
  delete decoder;
}

QuorinOpusDecoderPtr opus_decoder_new(const QuorinLog* log, QuorinOpusSettingsCb settings_cb,
                                      QuorinOpusFrameCb frame_cb, void* user) {
  // A new decoder starts without a libopus decoder until the first header arrives through its
  // sink.
  QuorinOpusDecoderPtr decoder(new QuorinOpusDecoder());
  quorin_opus_decoder_init(decoder.get(), log);
  quorin_opus_decoder_set_cb(decoder.get(), settings_cb, frame_cb, user);
  return decoder;
}

void QuorinOpusEncoderDelete::operator()(QuorinOpusEncoder* encoder) const {
  quorin_opus_encoder_fini(encoder);
  delete encoder;
}

QuorinOpusEncoderPtr opus_encoder_new(const QuorinLog* log) {
  QuorinOpusEncoderPtr encoder(new QuorinOpusEncoder());
  quorin_opus_encoder_init(encoder.get(), log);
  return encoder;
}

void quorin_opus_encoder_init(QuorinOpusEncoder* encoder, const QuorinLog* log) {
  encoder->log = log;
  encoder->opus_encoder.reset();
  encoder->audio_sender.reset();
  encoder->audio_header = QuorinAudioHeader{};
}

// The sender is finished before its unique_ptr releases it.
void quorin_opus_encoder_fini(QuorinOpusEncoder* encoder) {
  encoder->opus_encoder.reset();
  if (encoder->audio_sender) audio_sender_fini(encoder->audio_sender.get());
  encoder->audio_sender.reset();
}

QuorinError opus_encoder_header_sender(QuorinOpusEncoder* encoder, const QuorinAudioHeader& header,
                                       std::unique_ptr<QuorinAudioSender> sender) {
  // Every header first tears down the current encoder and sender, so a new header fully replaces
  // both. The header is stored even when this call fails.
  quorin_opus_encoder_fini(encoder);
  encoder->audio_header = header;
  if (!sender) {
    QUORIN_LOGE(encoder->log, "Opus encoder failed to initialize Audio Sender");
    return QUORIN_ERR_MEMORY;
  }
  encoder->audio_sender = std::move(sender);
  int err = OPUS_OK;
  // RESTRICTED_LOWDELAY is the libopus application mode with the lowest algorithmic delay.
  encoder->opus_encoder.reset(opus_encoder_create(static_cast<opus_int32>(header.rate), header.channels,
                                                  OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err));
  if (err != OPUS_OK || !encoder->opus_encoder) {
    QUORIN_LOGE(encoder->log, "QuorinOpusEncoder failed to initialize opus encoder: %s", opus_strerror(err));
    encoder->opus_encoder.reset();
    // On failure the sender just installed is finished and dropped too, leaving the encoder
    // unusable until the next header.
    audio_sender_fini(encoder->audio_sender.get());
    encoder->audio_sender.reset();
    return QUORIN_ERR_UNKNOWN;
  }
  QUORIN_LOGI(encoder->log, "QuorinOpusEncoder initialized");
  return QUORIN_ERR_SUCCESS;
}

void opus_encoder_frame(QuorinOpusEncoder* encoder, const std::int16_t* pcm) {
  if (!encoder->opus_encoder) {
    QUORIN_LOGE(encoder->log, "Received audio frame, but opus encoder is not initialized");
    return;
  }
  // pcm must hold channels × frame_size samples. The output is capped at kOpusEncoderOutputSize
  // bytes.
  const int r = opus_encode(encoder->opus_encoder.get(), pcm, static_cast<int>(encoder->audio_header.frame_size),
                            encoder->opus_frame_buf, static_cast<opus_int32>(kOpusEncoderOutputSize));
  if (r <= 0) {
    QUORIN_LOGE(encoder->log, "Encoding audio frame with opus failed: %s", opus_strerror(r));
    return;
  }
  // Only frames of exactly kOpusEncoderOutputSize bytes are sent. Any other size is dropped and
  // logged at verbose level only.
  if (static_cast<std::size_t>(r) != kOpusEncoderOutputSize) {
    QUORIN_LOGV(encoder->log,
                "Encoded audio frame with unexpected size %d, expected %zu; dropping packet as protocol violation", r,
                kOpusEncoderOutputSize);
    return;
  }
  audio_sender_frame(encoder->audio_sender.get(), encoder->opus_frame_buf, kOpusEncoderOutputSize);
}

}  // namespace quorin
