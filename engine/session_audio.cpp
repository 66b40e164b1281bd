// The session's sound through the library's Opus decoder and microphone encoder.
#include "session_audio.h"

#include "opus_codec.h"

namespace ostrel {

namespace {

class OpusAudio final : public SessionAudio {
 public:
  OpusAudio(const quorin::QuorinLog* log, FormatFn format, FrameFn frame, void* user) {
    quorin::quorin_opus_decoder_init(&decoder_, log);
    quorin::quorin_opus_decoder_set_cb(&decoder_, format, frame, user);
    quorin::quorin_opus_encoder_init(&encoder_, log);
  }
  ~OpusAudio() override {
    quorin::quorin_opus_encoder_fini(&encoder_);
    quorin::quorin_opus_decoder_fini(&decoder_);
  }
  OpusAudio(const OpusAudio&) = delete;
  OpusAudio& operator=(const OpusAudio&) = delete;

  quorin::QuorinAudioSink sink() override {
    quorin::QuorinAudioSink s;
    quorin::opus_decoder_get_sink(&decoder_, &s);
    return s;
  }

  bool start_microphone(quorin::QuorinSession* session) override {
    quorin::QuorinAudioHeader header;
    header.channels = 2;
    header.bits = 16;
    header.rate = 48000;
    header.frame_size = 480;
    return quorin::opus_encoder_header(&encoder_, header, session) == quorin::QUORIN_ERR_SUCCESS;
  }

  void encode_microphone(const std::int16_t* pcm) override { quorin::opus_encoder_frame(&encoder_, pcm); }

 private:
  quorin::QuorinOpusDecoder decoder_;
  quorin::QuorinOpusEncoder encoder_;
};

}  // namespace

std::unique_ptr<SessionAudio> make_session_audio(const quorin::QuorinLog* log, SessionAudio::FormatFn format,
                                                 SessionAudio::FrameFn frame, void* user) {
  return std::make_unique<OpusAudio>(log, format, frame, user);
}

}  // namespace ostrel
