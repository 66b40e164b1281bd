// Faults of the console's media packets, each an option with a seed: random
// loss (optionally never more per video frame than its parity can repair),
// bursts, "drop units u1,u2 of frame f", reordering within a depth,
// duplication, delay, and jitter (each video frame held back a random time,
// its frames kept in order).
//
// Settings may change from any thread; MediaFaults itself runs on the media
// sender's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "media_packetizer.h"

namespace sim {

class FrameTimes;

struct MediaSettings {
  std::atomic<bool> off{false};       // keep the plain stand-in video
  std::atomic<int> fec_percent{20};   // parity units per 100 source units
  std::atomic<int> unit_size{1200};   // bytes per video unit
  std::atomic<int> loss_permille{0};  // random loss of AV packets
  std::atomic<bool> loss_within_fec{false};
  std::atomic<int> burst_permille{0};  // chance that a burst starts at a packet
  std::atomic<int> burst_length{5};
  std::atomic<int> reorder_depth{0};
  std::atomic<int> dup_permille{0};
  std::atomic<int> delay_ms{0};
  std::atomic<int> jitter_ms{0};  // each video frame delayed a further 0..jitter_ms
  std::atomic<std::uint32_t> seed{1};
  std::atomic<bool> audio{true};
  // Frames encoded once at the start and sent over and over at the frame
  // rate, for a machine that cannot encode the stream in real time (0: encode
  // every frame as it is sent).
  std::atomic<int> replay_frames{0};
  // Set once before any stream starts; records each frame's send time.
  FrameTimes* frame_times = nullptr;

  std::mutex drops_mutex;
  std::map<std::uint16_t, std::set<std::uint32_t>> drops;  // frame -> units
};

// Applies "media-NAME[=VALUE]"; false when it names none or the value is bad.
bool set_media_option(MediaSettings& settings, std::string_view assignment);
const char* media_options_usage();

class MediaFaults {
 public:
  using Clock = std::chrono::steady_clock;
  explicit MediaFaults(MediaSettings& settings) : settings_(settings), rng_(settings.seed.load()) {}

  // One video frame's packets (with its parity unit count) or one audio
  // packet; what goes out now is appended to `out`.
  void apply(std::vector<AvPacket> packets, bool video, unsigned fec_units, Clock::time_point now,
             std::vector<AvPacket>* out);
  // Delayed packets whose time has come.
  void due(Clock::time_point now, std::vector<AvPacket>* out);
  bool next_due(Clock::time_point* when) const;

 private:
  bool chance(int permille) { return permille > 0 && static_cast<int>(rng_() % 1000) < permille; }
  // Sends the packet out at `at`: now when that has come, else later by due().
  void release(AvPacket packet, Clock::time_point now, Clock::time_point at, std::vector<AvPacket>* out);

  MediaSettings& settings_;
  std::mt19937 rng_;
  int burst_left_ = 0;
  std::vector<AvPacket> held_;                                  // reorder window
  std::deque<std::pair<Clock::time_point, AvPacket>> delayed_;  // by time, ties in order
  Clock::time_point last_video_at_{};
};

}  // namespace sim
