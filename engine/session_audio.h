// The session's sound: the console's Opus audio decoded to 16-bit PCM for
// messages 142 and 143, and the microphone's PCM (message 46) encoded for
// the console.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "quorin/audio_sink.h"
#include "quorin/log.h"
#include "quorin/media_types.h"
#include "quorin/session.h"

namespace ostrel {

class SessionAudio {
 public:
  using FormatFn = void (*)(std::uint32_t channels, std::uint32_t rate, void* user);
  using FrameFn = void (*)(const std::int16_t* pcm, std::size_t samples_per_channel, void* user);

  virtual ~SessionAudio() = default;
  // The sink the session hands the console's audio to.
  virtual quorin::QuorinAudioSink sink() = 0;
  // Sets up the microphone encoder (2 channels, 16 bits, 48,000 Hz, 480
  // samples a frame) on the session's stream; false when it cannot be.
  virtual bool start_microphone(quorin::QuorinSession* session) = 0;
  // One frame of 480 interleaved stereo samples.
  virtual void encode_microphone(const std::int16_t* pcm) = 0;
};

// The decoder calls format once per announced format and frame per frame.
std::unique_ptr<SessionAudio> make_session_audio(const quorin::QuorinLog* log, SessionAudio::FormatFn format,
                                                 SessionAudio::FrameFn frame, void* user);

}  // namespace ostrel
