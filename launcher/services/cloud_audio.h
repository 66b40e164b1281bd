// Cloud play's sound: each Opus frame of the agent's audio track decoded
// into the engine's audio messages (the format once per run, then samples).
//
// Thread safety: Decode and Reset may come from any thread; the decoder and
// its buffer are guarded by the audio mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "engine_host.h"

struct OpusDecoder;

namespace corvane {

class CloudAudio {
 public:
  using Relay = std::function<void(EngineMessage)>;

  explicit CloudAudio(Relay relay);
  ~CloudAudio();
  CloudAudio(const CloudAudio&) = delete;
  CloudAudio& operator=(const CloudAudio&) = delete;

  // A new run: the format goes out again before its first samples.
  void Reset();
  // One Opus frame; a frame that cannot be decoded is dropped.
  void Decode(std::span<const std::uint8_t> frame);

 private:
  struct DecoderFree {
    void operator()(OpusDecoder* d) const;
  };

  Relay relay_;
  std::mutex mutex_;
  std::unique_ptr<OpusDecoder, DecoderFree> decoder_;
  std::vector<std::int16_t> pcm_;
  bool format_sent_ = false;
};

}  // namespace corvane
