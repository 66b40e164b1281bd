/*
 * Builds cloud play's video chain and feeds it. Create makes the appsrc, depayloader, capsfilter
 * and appsink elements, sets their caps, and adds them to the caller's pipeline linked in that
 * order. It hooks the sink's new-sample signal to OnSample with a raw pointer to the CloudVideo,
 * so the object has to stay alive while the sink can emit. Incoming notes the packet's SSRC and
 * passes the packet through NackReorder with a steady-clock time in nanoseconds. It pushes the
 * packets that come out into the appsrc. OnSample turns each access unit into a VideoFrame message
 * for the relay callback.
 */
#include "cloud_video.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <chrono>
#include <utility>
#include <vector>

#include "cloud_relay.h"

namespace corvane {

namespace {

std::uint64_t SteadyNs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::uint64_t SteadyUs() {
  return SteadyNs() / 1000;
}

}  // namespace

// config_ is declared before reorder_, so it is built first and the counters pointer it
// dereferences here is already set; that pointer must not be null.
CloudVideo::CloudVideo(Config config) : config_(std::move(config)), reorder_(*config_.counters, config_.send_rtcp) {}

CloudVideo::~CloudVideo() = default;

std::unique_ptr<CloudVideo> CloudVideo::Create(GstElement* pipeline, Config config) {
  const char* encoding = config.hevc ? "H265" : "H264";
  GstElement* src = gst_element_factory_make("appsrc", "video-in");
  GstElement* depay = gst_element_factory_make(config.hevc ? "rtph265depay" : "rtph264depay", "video-depay");
  GstElement* filter = gst_element_factory_make("capsfilter", "video-units");
  GstElement* sink = gst_element_factory_make("appsink", "video-out");
  // The elements are not in any bin yet, so the ones that were made are released here to avoid
  // leaking them.
  if (!src || !depay || !filter || !sink) {
    for (GstElement* e : {src, depay, filter, sink})
      if (e) gst_object_unref(e);
    return nullptr;
  }
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<CloudVideo> video(new CloudVideo(std::move(config)));
  video->appsrc_ = src;

  GstCaps* rtp = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "clock-rate", G_TYPE_INT,
                                     90000, "encoding-name", G_TYPE_STRING, encoding, "payload", G_TYPE_INT,
                                     video->config_.payload_type, nullptr);
  // The packets come already in order from NackReorder: the source only
  // stamps them; it never blocks the session's thread.
  g_object_set(src, "caps", rtp, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "block", FALSE,
               "max-bytes", static_cast<guint64>(0), nullptr);
  gst_caps_unref(rtp);
  // Whole access units with start codes, as the decoder takes them.
  GstCaps* units = gst_caps_new_simple(video->config_.hevc ? "video/x-h265" : "video/x-h264", "stream-format",
                                       G_TYPE_STRING, "byte-stream", "alignment", G_TYPE_STRING, "au", nullptr);
  g_object_set(filter, "caps", units, nullptr);
  gst_caps_unref(units);
  // emit-signals is what makes the sink raise new-sample; without it OnSample never runs.
  g_object_set(sink, "sync", FALSE, "async", FALSE, "emit-signals", TRUE, nullptr);
  g_signal_connect(sink, "new-sample", G_CALLBACK(&CloudVideo::OnSample), video.get());

  gst_bin_add_many(GST_BIN(pipeline), src, depay, filter, sink, nullptr);
  if (!gst_element_link_many(src, depay, filter, sink, nullptr)) return nullptr;
  // Sink first, source last, so each element is running before the one upstream of it starts
  // pushing.
  for (GstElement* e : {sink, filter, depay, src}) gst_element_sync_state_with_parent(e);
  return video;
}

void CloudVideo::Incoming(std::span<const std::uint8_t> packet) {
  // RTP's fixed header is 12 bytes with the SSRC big-endian in bytes 8 to 11. A shorter packet
  // keeps the previous SSRC but still goes to the reorderer.
  if (packet.size() >= 12)
    media_ssrc_ = static_cast<std::uint32_t>(packet[8]) << 24 | static_cast<std::uint32_t>(packet[9]) << 16 |
                  static_cast<std::uint32_t>(packet[10]) << 8 | packet[11];
  std::vector<RtpMessage> batch(1);
  batch[0].bytes.assign(packet.begin(), packet.end());
  for (RtpMessage& m : reorder_.Incoming(std::move(batch), SteadyNs())) {
    // Entries marked control are not media and never reach the depayloader.
    if (m.control) continue;
    GstBuffer* b = gst_buffer_new_memdup(m.bytes.data(), m.bytes.size());
    // The buffer holds its own copy of the bytes, and the push hands the buffer to appsrc.
    gst_app_src_push_buffer(GST_APP_SRC(appsrc_), b);
  }
}

GstFlowReturn CloudVideo::OnSample(GstElement* sink, gpointer self) {
  auto* video = static_cast<CloudVideo*>(self);
  GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
  // No sample gives nothing to send; the chain still goes on.
  if (!sample) return GST_FLOW_OK;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    // Taking and zeroing the count in one step reports each lost frame once, with the next frame
    // that does arrive.
    const auto lost = static_cast<std::int32_t>(video->config_.counters->lost_frames.exchange(0));
    video->config_.relay(VideoFrameMessage(SteadyUs(), lost, std::span<const std::uint8_t>(map.data, map.size)));
    // The span points into the mapped memory, so the message is built before the unmap.
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

}  // namespace corvane
