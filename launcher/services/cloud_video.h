// Cloud play's picture: the video track's RTP packets, taken off the RTP
// session before any jitter buffer, go through NackReorder and then into
// our own depayloader chain (appsrc → H.264/H.265 depayloader → appsink),
// whose access units become VideoFrame messages.
//
// Thread safety: Incoming is called from the session's streaming thread
// only; the appsink's callback runs on the chain's own streaming thread.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "engine_host.h"
#include "nack_reorder.h"

namespace corvane {

class CloudVideo {
 public:
  struct Config {
    bool hevc = false;
    int payload_type = 96;
    NackCounters* counters = nullptr;
    std::function<void(EngineMessage)> relay;
    NackReorder::SendRtcp send_rtcp;
  };

  // Adds the chain to the pipeline (in its state); null when an element is
  // missing.
  static std::unique_ptr<CloudVideo> Create(GstElement* pipeline, Config config);
  ~CloudVideo();
  CloudVideo(const CloudVideo&) = delete;
  CloudVideo& operator=(const CloudVideo&) = delete;

  // One RTP packet of the video track, in arrival order.
  void Incoming(std::span<const std::uint8_t> packet);
  // The SSRC of the latest video packet (0 before the first).
  std::uint32_t media_ssrc() const { return media_ssrc_; }
  int payload_type() const { return config_.payload_type; }

 private:
  explicit CloudVideo(Config config);
  static GstFlowReturn OnSample(GstElement* sink, gpointer self);

  Config config_;
  NackReorder reorder_;
  GstElement* appsrc_ = nullptr;  // owned by the pipeline
  std::atomic<std::uint32_t> media_ssrc_{0};
};

}  // namespace corvane
