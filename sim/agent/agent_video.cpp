/*
 * Runs an encoder on its own thread and pushes one Annex B frame per frame interval to the
 * caller's callback. Create opens the encoder, Start launches Run, and the destructor requests a
 * stop and joins. RequestKeyFrame may be called from any thread; the flag is consumed atomically
 * by the next frame and counted.
 */
#include "agent_video.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "frame_times.h"
#include "platform/thread.h"

namespace agent_sim {

std::unique_ptr<AgentVideo> AgentVideo::Create(const sim::VideoEncoderConfig& config, sim::FrameTimes* frame_times,
                                               Push push, std::string* error) {
  auto encoder = sim::VideoEncoder::create(config, error);
  if (!encoder) return nullptr;
  return std::unique_ptr<AgentVideo>(new AgentVideo(std::move(encoder), frame_times, std::move(push)));
}

AgentVideo::AgentVideo(std::unique_ptr<sim::VideoEncoder> encoder, sim::FrameTimes* frame_times, Push push)
    : encoder_(std::move(encoder)), frame_times_(frame_times), push_(std::move(push)) {}

AgentVideo::~AgentVideo() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void AgentVideo::Start() {
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void AgentVideo::Run(std::stop_token stop) {
  platform::set_thread_name("agent video");
  using Clock = std::chrono::steady_clock;
  // std::max guards against fps 0; at 60 fps the interval is 1 s / 60, about 16.7 ms.
  const auto interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / std::max(1, encoder_->config().fps);
  std::mutex mutex;
  std::condition_variable_any sleep;
  auto next = Clock::now();
  std::vector<std::uint8_t> encoded;
  for (std::uint32_t n = 0; !stop.stop_requested(); n++) {
    const bool asked = key_requested_.exchange(false);
    if (asked) key_frame_requests_.fetch_add(1);
    bool key = false;
    // Frame 0 is always a key frame; when encode returns false nothing is pushed for that number.
    if (encoder_->encode(n, n == 0 || asked, &encoded, &key)) {
      std::vector<std::uint8_t> frame;
      if (key) frame = encoder_->header();
      frame.insert(frame.end(), encoded.begin(), encoded.end());
      if (frame_times_) frame_times_->encoded(static_cast<std::uint16_t>(n), frame.data(), frame.size());
      push_(std::move(frame), n, key);
    }
    // A machine too slow for the frame rate sends late frames, not a burst.
    next = std::max(next + interval, Clock::now() - interval);
    std::unique_lock lock(mutex);
    // The predicate is always false, so the wait ends only at the deadline or on a stop request;
    // the local mutex and condition variable exist only for this timed wait.
    sleep.wait_until(lock, stop, next, [] { return false; });
  }
}

}  // namespace agent_sim
