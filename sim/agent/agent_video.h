// The agent's picture: the simulated console's test picture (frame number
// painted in, the machine-readable strip on top), encoded with the console's
// encoder at the play's resolution, frame rate, bit rate and codec, one frame
// per frame interval on a named thread. Each key frame is preceded by the
// parameter sets, so a receiver can start or recover at any key frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media_video_encoder.h"

namespace sim {
class FrameTimes;
}

namespace agent_sim {

class AgentVideo {
 public:
  // One encoded frame (Annex B) and its picture number.
  using Push = std::function<void(std::vector<std::uint8_t> frame, std::uint32_t number, bool key)>;

  // Null with `error` set when the encoder cannot be opened. Nothing runs
  // before Start(). `frame_times` (may be null) outlives the feed.
  static std::unique_ptr<AgentVideo> Create(const sim::VideoEncoderConfig& config, sim::FrameTimes* frame_times,
                                            Push push, std::string* error);
  ~AgentVideo();
  AgentVideo(const AgentVideo&) = delete;
  AgentVideo& operator=(const AgentVideo&) = delete;

  void Start();
  // The encoder's parameter sets (Annex B).
  const std::vector<std::uint8_t>& header() const { return encoder_->header(); }
  // The next frame is a key frame (any thread).
  void RequestKeyFrame() { key_requested_.store(true); }
  std::uint64_t key_frame_requests() const { return key_frame_requests_.load(); }

 private:
  AgentVideo(std::unique_ptr<sim::VideoEncoder> encoder, sim::FrameTimes* frame_times, Push push);
  void Run(std::stop_token stop);

  std::unique_ptr<sim::VideoEncoder> encoder_;
  sim::FrameTimes* frame_times_;
  Push push_;
  std::atomic<bool> key_requested_{false};
  std::atomic<std::uint64_t> key_frame_requests_{0};
  std::jthread thread_;
};

}  // namespace agent_sim
