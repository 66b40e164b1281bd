// Cloud play's media side: the WebRTC peer connection that answers the
// agent's offer, on GStreamer's webrtcbin. The agent's picture and sound
// and its relayed messages become the engine's messages for the cloud
// bridge; the launcher's controller and other messages go back on the data
// channels; keyframe requests become picture-loss indications.
//
// Thread safety: Begin, Send and Close come from the main thread, Offer from
// the signalling thread; Close waits for an offer in progress. GStreamer's
// threads only queue messages through the sink and touch atomics.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "engine_host.h"
#include "home_link.h"
#include "nack_reorder.h"

namespace corvane {

// Where a run's messages go.
struct CloudMediaSink {
  std::function<void(EngineMessage)> relay;
  // 0 new, 1 connecting, 2 connected, 3 disconnected, 4 failed, 5 closed.
  std::function<void(int state)> connection_state;
};

struct CloudMediaConfig {
  // The stun_servers setting: "host:port" entries separated by commas or
  // blanks; empty gathers host candidates only.
  std::string stun_servers;
  // How long the answer waits for candidate gathering.
  std::chrono::milliseconds gathering_limit{5000};
  std::function<void(std::string_view)> log;  // default: LogLine
};

class CloudMedia {
 public:
  explicit CloudMedia(CloudMediaConfig config);
  ~CloudMedia();
  CloudMedia(const CloudMedia&) = delete;
  CloudMedia& operator=(const CloudMedia&) = delete;

  // A run of cloud play starts: the counters go back to zero.
  void Begin(CloudMediaSink sink, bool hevc);
  // The agent's offer: the answer with every local candidate, or why not.
  OfferResult Offer(const std::string& sdp);
  // One framed engine message from the launcher (types 42 to 49).
  void Send(std::uint16_t type, std::span<const std::uint8_t> frame);
  // The run ends: the peer connection closes and the packet counts are
  // logged.
  void Close();

  const NackCounters& counters() const { return counters_; }

  // The link's seams for this media side; they keep it alive.
  static void Install(const std::shared_ptr<CloudMedia>& media, HomeLinkSeams& seams);

 private:
  struct Run;
  static void Teardown(const std::shared_ptr<Run>& run);
  void Log(std::string_view line) const { config_.log(line); }

  CloudMediaConfig config_;
  NackCounters counters_;
  std::mutex lifecycle_;  // one offer or close at a time
  std::mutex state_;      // guards sink_, hevc_ and run_
  CloudMediaSink sink_;
  bool hevc_ = false;
  std::shared_ptr<Run> run_;
};

}  // namespace corvane
