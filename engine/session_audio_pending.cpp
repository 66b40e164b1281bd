// The session's sound until the library's Opus codec is part of the build:
// no sound reaches the client and the microphone's samples go nowhere.
#include "session_audio.h"

namespace ostrel {

namespace {

class NoAudio final : public SessionAudio {
 public:
  quorin::QuorinAudioSink sink() override { return {}; }
  bool start_microphone(quorin::QuorinSession*) override { return true; }
  void encode_microphone(const std::int16_t*) override {}
};

}  // namespace

std::unique_ptr<SessionAudio> make_session_audio(const quorin::QuorinLog*, SessionAudio::FormatFn,
                                                 SessionAudio::FrameFn, void*) {
  return std::make_unique<NoAudio>();
}

}  // namespace ostrel
