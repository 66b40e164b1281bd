// The session's sound through the library's Opus decoder and microphone encoder.
#include "session_audio.h"

#include "quorin/audio_sink.h"

namespace ostrel {

namespace {

class OpusAudio final : public SessionAudio {
 public:
  OpusAudio(const quorin::QuorinLog* log, FormatFn format, FrameFn frame, void* user)
      : decoder_(quorin::opus_decoder_new(log, format, frame, user)), encoder_(quorin::opus_encoder_new(log)) {}

  quorin::QuorinAudioSink sink() override {
    quorin::QuorinAudioSink s;
    quorin::opus_decoder_get_sink(decoder_.get(), &s);
    return s;
  }

  bool start_microphone(quorin::QuorinSession* session) override {
    quorin::QuorinAudioHeader header;
    header.channels = 2;
    header.bits = 16;
    header.rate = 48000;
    header.frame_size = 480;
    return quorin::opus_encoder_header(encoder_.get(), header, session) == quorin::QUORIN_ERR_SUCCESS;
  }

  void encode_microphone(const std::int16_t* pcm) override { quorin::opus_encoder_frame(encoder_.get(), pcm); }

 private:
  // The encoder goes first: it sends on the session's stream, the decoder only receives.
  quorin::QuorinOpusDecoderPtr decoder_;
  quorin::QuorinOpusEncoderPtr encoder_;
};

}  // namespace

std::unique_ptr<SessionAudio> make_session_audio(const quorin::QuorinLog* log, SessionAudio::FormatFn format,
                                                 SessionAudio::FrameFn frame, void* user) {
  return std::make_unique<OpusAudio>(log, format, frame, user);
}

}  // namespace ostrel
