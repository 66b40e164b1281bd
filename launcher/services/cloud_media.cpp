/*
 * Receives cloud play over WebRTC with GStreamer's webrtcbin. Offer takes the agent's SDP offer,
 * builds a pipeline, answers it with the gathered candidates added, and keeps the peer connection
 * as a Run. Video RTP is taken out before the RTP session's demuxer and handed to CloudVideo, Opus
 * audio goes through an appsink to CloudAudio, and data-channel messages are relayed to the link,
 * with stream statistics merged with the local counters. Send routes outgoing messages to the
 * input or relay channel, or turns a keyframe request into RTCP. lifecycle_ serializes Offer,
 * Close and destruction, while state_ guards the current Run and the sink.
 */
#include "cloud_media.h"

#include <gst/app/gstappsink.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud_audio.h"
#include "cloud_relay.h"
#include "cloud_stats.h"
#include "cloud_video.h"
#include "log.h"
#include "sdp_candidates.h"

namespace corvane {

namespace {

constexpr std::uint16_t kControllerReport = 42;
constexpr std::uint16_t kKeyframeRequest = 44;
constexpr std::uint16_t kStreamStats = 151;
// Received, lost and the round trip: what the merge rewrites.
constexpr std::size_t kStreamStatsHead = 20;

// Bytes go through unsigned char, so encoding names compare without regard to case: "h264" matches
// "H264".
std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// The offer's first payload type for the codec the play asked for; -1 when
// the offer has no such video.
int VideoPayloadType(const GstSDPMessage* sdp, bool hevc) {
  const std::string wanted = hevc ? "H265" : "H264";
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
    if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0) continue;
    for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
      const int pt = std::atoi(gst_sdp_media_get_format(media, f));
      // Formats for which no caps can be built are skipped.
      GstCaps* caps = gst_sdp_media_get_caps_from_media(media, pt);
      if (!caps) continue;
      const GstStructure* s = gst_caps_get_structure(caps, 0);
      const gchar* name = gst_structure_get_string(s, "encoding-name");
      const bool match = name && Upper(name) == wanted;
      gst_caps_unref(caps);
      if (match) return pt;
    }
  }
  return -1;
}

// Some agents (aiortc) give every section of a BUNDLE group its own ICE
// credentials although only the first section's transport is used;
// webrtcbin refuses such an offer. The bundled sections take the first
// one's credentials.
void UnifyBundleCredentials(GstSDPMessage* sdp) {
  const gchar* group = gst_sdp_message_get_attribute_val(sdp, "group");
  // Only a group value starting with "BUNDLE " counts; the +7 skips that prefix, and empty parts
  // from doubled spaces are dropped.
  if (!group || std::string_view(group).rfind("BUNDLE ", 0) != 0) return;
  std::vector<std::string> mids;
  // A single-pass loop: after the inner loop the array is freed and parts set to null, which ends
  // it.
  for (gchar** parts = g_strsplit(group + 7, " ", -1); parts; g_strfreev(parts), parts = nullptr)
    for (gchar** p = parts; *p; ++p)
      if (**p) mids.emplace_back(*p);
  // The first bundled section in media order gives the credentials, not the first mid listed in
  // the group.
  const GstSDPMedia* first = nullptr;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    GstSDPMedia* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, i));
    const gchar* mid = gst_sdp_media_get_attribute_val(media, "mid");
    if (!mid || std::find(mids.begin(), mids.end(), mid) == mids.end()) continue;
    if (!first) {
      first = media;
      continue;
    }
    // Only attributes the section already has are replaced; a section without ice-ufrag gets none
    // added.
    for (const char* key : {"ice-ufrag", "ice-pwd"}) {
      const gchar* value = gst_sdp_media_get_attribute_val(first, key);
      if (!value) continue;
      for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
        if (g_strcmp0(gst_sdp_media_get_attribute(media, a)->key, key) != 0) continue;
        GstSDPAttribute attribute;
        gst_sdp_attribute_set(&attribute, key, value);
        gst_sdp_media_replace_attribute(media, a, &attribute);
      }
    }
  }
}

// Takes the first entry of a comma- or blank-separated list, so "  a:3478, b:3478" gives "a:3478";
// an empty or separator-only setting gives empty.
std::string FirstStunServer(const std::string& setting) {
  const auto begin = setting.find_first_not_of(", \t");
  if (begin == std::string::npos) return {};
  const auto end = setting.find_first_of(", \t", begin);
  return setting.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Waits for a webrtcbin promise; the reply's error text, or empty.
std::string AwaitPromise(GstPromise* promise, GstStructure** reply_copy = nullptr) {
  // Blocks until webrtcbin answers; an interrupted or expired promise reports "no reply".
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return "no reply";
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    std::string text = error && error->message ? error->message : "refused";
    if (error) g_error_free(error);
    return text;
  }
  // The reply belongs to the promise, so reply_copy gets a copy the caller must free.
  if (reply_copy) *reply_copy = reply ? gst_structure_copy(reply) : nullptr;
  return {};
}

}  // namespace

// One peer connection's state. Callbacks get a raw Run pointer, while the shared_ptr lets Send
// keep using a Run that Close is tearing down.
struct CloudMedia::Run {
  // The audio relay captures this and uses the sink member of its own Run; sink is declared before
  // audio, so it is constructed first.
  explicit Run(CloudMediaSink s) : sink(std::move(s)), audio([this](EngineMessage m) { sink.relay(std::move(m)); }) {}

  CloudMediaSink sink;
  // Points at the owning CloudMedia's counters, which CloudVideo updates as well.
  NackCounters* counters = nullptr;
  std::function<void(std::string_view)> log;
  bool hevc = false;
  int video_pt = -1;

  GstElement* pipeline = nullptr;  // owned
  GstElement* webrtc = nullptr;    // owned by the pipeline
  std::unique_ptr<CloudVideo> video;
  CloudAudio audio;
  // Set first in Teardown; callbacks check it to stop relaying, sending RTCP and logging while the
  // pipeline stops.
  std::atomic<bool> closing{false};

  std::mutex mutex;  // guards what follows
  std::condition_variable changed;
  bool gathered = false;
  std::vector<LocalCandidate> candidates;
  GstElement* session = nullptr;  // the RTP session, a reference
  GstWebRTCDataChannel* relay_channel = nullptr;
  GstWebRTCDataChannel* input_channel = nullptr;

  void SendRtcp(const std::vector<std::uint8_t>& rtcp);
  void KeepChannel(GstWebRTCDataChannel* channel);
  GstWebRTCDataChannel* ChannelFor(std::uint16_t type);
  void MergeStats(EngineMessage& stats);
  std::optional<double> RoundTripMs();

  // The video counters at the previous statistics merge (the data channel's
  // thread only).
  std::uint64_t previous_received = 0;
  std::uint64_t previous_lost = 0;

  static void OnConnectionState(GObject* webrtc, GParamSpec*, gpointer self);
  static void OnGatheringState(GObject* webrtc, GParamSpec*, gpointer self);
  static void OnIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer self);
  static void OnDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer self);
  static void OnChannelData(GstWebRTCDataChannel*, GBytes* data, gpointer self);
  static void OnPadAdded(GstElement*, GstPad* pad, gpointer self);
  static void OnDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer self);
  static GstPadProbeReturn OnSessionPackets(GstPad*, GstPadProbeInfo* info, gpointer self);
  static GstFlowReturn OnAudioSample(GstElement* sink, gpointer self);
  static GstBusSyncReply OnBusMessage(GstBus*, GstMessage* message, gpointer self);
};

void CloudMedia::Run::SendRtcp(const std::vector<std::uint8_t>& rtcp) {
  GstElement* s = nullptr;
  {
    std::lock_guard lock(mutex);
    // A reference is taken under the lock and used outside it, so Teardown can clear session
    // meanwhile without freeing it under this call.
    if (session) s = GST_ELEMENT(gst_object_ref(session));
  }
  if (!s) return;
  // Our feedback joins the session's own RTCP on its way to SRTP and the
  // transport, after the session has sent its first report (which carries
  // the stream's caps and segment downstream).
  if (GstPad* pad = gst_element_get_static_pad(s, "send_rtcp_src")) {
    // Until the pad has caps, and once closing is set, the feedback is dropped; the push's result
    // is not checked.
    if (gst_pad_has_current_caps(pad) && !closing) gst_pad_push(pad, gst_buffer_new_memdup(rtcp.data(), rtcp.size()));
    gst_object_unref(pad);
  }
  gst_object_unref(s);
}

void CloudMedia::Run::KeepChannel(GstWebRTCDataChannel* channel) {
  gchar* label = nullptr;
  g_object_get(channel, "label", &label, nullptr);
  const std::string name = label ? label : "";
  g_free(label);
  // Channels with other labels are ignored and get no handler.
  if (name != "relay" && name != "input") return;
  // Connected with this Run as data, which is what Teardown disconnects by.
  g_signal_connect(channel, "on-message-data", G_CALLBACK(&Run::OnChannelData), this);
  GstWebRTCDataChannel* previous = nullptr;
  {
    std::lock_guard lock(mutex);
    GstWebRTCDataChannel*& slot = name == "relay" ? relay_channel : input_channel;
    previous = slot;
    // The slot holds its own reference; a channel replacing an earlier one with the same label has
    // the old one's handler removed and its reference released outside the lock.
    slot = GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel));
  }
  if (previous) {
    g_signal_handlers_disconnect_by_data(previous, this);
    g_object_unref(previous);
  }
}

GstWebRTCDataChannel* CloudMedia::Run::ChannelFor(std::uint16_t type) {
  std::lock_guard lock(mutex);
  // Controller reports use the input channel when one exists; everything else, and controller
  // reports without it, use relay. The caller releases the returned reference.
  GstWebRTCDataChannel* channel = type == kControllerReport && input_channel ? input_channel : relay_channel;
  return channel ? GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)) : nullptr;
}

// Runs on the data channel's thread only, since the previous counters are not guarded; after the
// merge, this merge's counters become the next one's starting point.
void CloudMedia::Run::MergeStats(EngineMessage& stats) {
  CloudStatsInput local;
  local.received = counters->received;
  local.lost = counters->lost;
  local.previous_received = previous_received;
  local.previous_lost = previous_lost;
  local.rtt_ms = RoundTripMs();
  local.nack_wait_ms = counters->nack_wait_ms;
  CloudStatsMerge merged = MergeCloudStats(stats.payload, local);
  previous_received = local.received;
  previous_lost = local.lost;
  // The merge may change the NACK wait, which goes back to the shared counters.
  counters->nack_wait_ms = merged.nack_wait_ms;
  stats.payload = std::move(merged.payload);
}

std::optional<double> CloudMedia::Run::RoundTripMs() {
  // The peer connection's statistics, when one of them carries a round
  // trip (in seconds); asked with a short bound, since this runs on the
  // data channel's thread.
  struct Reply {
    std::mutex mutex;
    std::condition_variable done;
    bool replied = false;
  };
  // The reply state is shared between this call and the promise's change function, so a reply
  // after the 200 ms wait still finds it alive.
  auto reply = std::make_shared<Reply>();
  // The promise owns one reference until it is released.
  auto* hold = std::make_unique<std::shared_ptr<Reply>>(reply).release();
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise*, gpointer data) {
        auto& r = **static_cast<std::shared_ptr<Reply>*>(data);
        std::lock_guard lock(r.mutex);
        r.replied = true;
        r.done.notify_all();
      },
      hold, [](gpointer data) { std::unique_ptr<std::shared_ptr<Reply>>(static_cast<std::shared_ptr<Reply>*>(data)); });
  g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise);
  bool replied = false;
  {
    std::unique_lock lock(reply->mutex);
    replied = reply->done.wait_for(lock, std::chrono::milliseconds(200), [&] { return reply->replied; });
  }
  std::optional<double> rtt;
  // The change function also fires on interruption or expiry; after the notification
  // gst_promise_wait returns at once and confirms an actual reply.
  if (replied && gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
    if (const GstStructure* stats = gst_promise_get_reply(promise)) {
      // Every structure-valued field with a positive round-trip-time overwrites rtt, so the last
      // one found wins; 0.025 s becomes 25 ms.
      gst_structure_foreach(
          stats,
          [](GQuark, const GValue* value, gpointer data) -> gboolean {
            if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
            double seconds = 0;
            if (gst_structure_get_double(gst_value_get_structure(value), "round-trip-time", &seconds) && seconds > 0)
              *static_cast<std::optional<double>*>(data) = seconds * 1000.0;
            return TRUE;
          },
          &rtt);
    }
  } else {
    // On timeout the promise is interrupted, so a late reply is not waited for.
    gst_promise_interrupt(promise);
  }
  gst_promise_unref(promise);
  return rtt;
}

void CloudMedia::Run::OnConnectionState(GObject* webrtc, GParamSpec*, gpointer self) {
  auto* run = static_cast<Run*>(self);
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  // webrtcbin numbers the states as the link does.
  if (!run->closing && run->sink.connection_state) run->sink.connection_state(static_cast<int>(state));
}

void CloudMedia::Run::OnGatheringState(GObject* webrtc, GParamSpec*, gpointer self) {
  auto* run = static_cast<Run*>(self);
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  // Only completion matters: it wakes Offer, which waits for gathered before answering.
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  std::lock_guard lock(run->mutex);
  run->gathered = true;
  run->changed.notify_all();
}

void CloudMedia::Run::OnIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer self) {
  auto* run = static_cast<Run*>(self);
  if (!candidate) return;
  std::lock_guard lock(run->mutex);
  // Each candidate is kept with its media line index, to be added to the answer when its text
  // lacks it.
  run->candidates.push_back({mline, candidate});
}

void CloudMedia::Run::OnDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer self) {
  static_cast<Run*>(self)->KeepChannel(channel);
}

void CloudMedia::Run::OnChannelData(GstWebRTCDataChannel*, GBytes* data, gpointer self) {
  auto* run = static_cast<Run*>(self);
  if (!data || run->closing) return;
  gsize size = 0;
  const auto* bytes = static_cast<const std::uint8_t*>(g_bytes_get_data(data, &size));
  auto message = RelayedMessage(std::span<const std::uint8_t>(bytes, size));
  // Bytes that RelayedMessage cannot read are dropped.
  if (!message) return;
  // Statistics shorter than the head that the merge rewrites are relayed unchanged.
  if (message->type == kStreamStats && message->payload.size() >= kStreamStatsHead) run->MergeStats(*message);
  run->sink.relay(std::move(*message));
}

void CloudMedia::Run::OnPadAdded(GstElement*, GstPad* pad, gpointer self) {
  auto* run = static_cast<Run*>(self);
  // Only source pads carry received media.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  // Caps may not be set yet when the pad appears, so the pad's possible caps are queried instead.
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  const GstStructure* s = caps ? gst_caps_get_structure(caps, 0) : nullptr;
  const gchar* media = s ? gst_structure_get_string(s, "media") : nullptr;
  const gchar* encoding = s ? gst_structure_get_string(s, "encoding-name") : nullptr;
  // media and encoding-name come from the first caps structure; missing caps leave both null, and
  // the track goes to the fakesink.
  const bool opus = g_strcmp0(media, "audio") == 0 && encoding && Upper(encoding) == "OPUS";
  if (caps) gst_caps_unref(caps);

  GstElement* first = nullptr;
  if (opus) {
    GstElement* depay = gst_element_factory_make("rtpopusdepay", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    // If either element cannot be made, the pad stays unlinked.
    if (!depay || !sink) {
      if (depay) gst_object_unref(depay);
      if (sink) gst_object_unref(sink);
      return;
    }
    // No clock sync or preroll: frames reach the decoder as they arrive, and new-sample calls
    // OnAudioSample on the streaming thread.
    g_object_set(sink, "sync", FALSE, "async", FALSE, "emit-signals", TRUE, nullptr);
    g_signal_connect(sink, "new-sample", G_CALLBACK(&Run::OnAudioSample), run);
    gst_bin_add_many(GST_BIN(run->pipeline), depay, sink, nullptr);
    gst_element_link(depay, sink);
    // The sink starts before the depayloader, so the downstream element is running when data
    // starts to flow.
    gst_element_sync_state_with_parent(sink);
    gst_element_sync_state_with_parent(depay);
    first = depay;
  } else {
    // Other tracks are taken and dropped.
    first = gst_element_factory_make("fakesink", nullptr);
    if (!first) return;
    g_object_set(first, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(run->pipeline), first);
    gst_element_sync_state_with_parent(first);
  }
  GstPad* sinkpad = gst_element_get_static_pad(first, "sink");
  // Linked last, after the new elements are running.
  gst_pad_link(pad, sinkpad);
  gst_object_unref(sinkpad);
}

void CloudMedia::Run::OnDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer self) {
  auto* run = static_cast<Run*>(self);
  // Called for each element created inside the pipeline, including webrtcbin's internals, and
  // matched by factory name.
  GstElementFactory* factory = gst_element_get_factory(element);
  const gchar* kind = factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : nullptr;
  if (g_strcmp0(kind, "srtpdec") == 0) {
    // A packet sent again arrives behind the ones sent since it was lost;
    // with the default window of 128 a resend at a high rate or after a
    // long round trip would be dropped as a replay.
    g_object_set(element, "replay-window-size", 16384u, nullptr);
  } else if (g_strcmp0(kind, "rtpsession") == 0) {
    std::lock_guard lock(run->mutex);
    // Only the first rtpsession is kept, holding a reference that Teardown releases.
    if (!run->session) run->session = GST_ELEMENT(gst_object_ref(element));
  } else if (g_strcmp0(kind, "rtpssrcdemux") == 0) {
    // The video is taken between the RTP session (which has counted it for
    // its reports) and the demuxer that would lead it into a jitter buffer:
    // NackReorder alone waits for lost packets, and nothing else delays
    // them.
    if (GstPad* pad = gst_element_get_static_pad(element, "sink")) {
      gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                        &Run::OnSessionPackets, run, nullptr);
      gst_object_unref(pad);
    }
  }
}

GstPadProbeReturn CloudMedia::Run::OnSessionPackets(GstPad*, GstPadProbeInfo* info, gpointer self) {
  auto* run = static_cast<Run*>(self);
  // Without a CloudVideo (the offer had no video of the wanted codec), everything passes through.
  if (!run->video) return GST_PAD_PROBE_OK;
  auto is_video = [run](GstBuffer* buffer) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return false;
    // RTP only: longer than the fixed header and not an RTCP packet type.
    const bool video = map.size > 11 && !(map.data[1] >= 0xC0 && map.data[1] <= 0xDF) &&
                       (map.data[1] & 0x7f) == run->video->payload_type();
    // Matching packets are copied into CloudVideo while mapped; the probe then drops them, so they
    // never reach the demuxer.
    if (video) run->video->Incoming(std::span<const std::uint8_t>(map.data, map.size));
    gst_buffer_unmap(buffer, &map);
    return video;
  };
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    return is_video(GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  }
  GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
  if (!list) return GST_PAD_PROBE_OK;
  // Made writable before removing, since the list may be shared; the possibly new list is put back
  // into the probe info.
  list = gst_buffer_list_make_writable(list);
  // i only advances when nothing was removed, as a removal shifts the next buffer into slot i.
  for (guint i = 0; i < gst_buffer_list_length(list);) {
    if (is_video(gst_buffer_list_get(list, i)))
      gst_buffer_list_remove(list, i, 1);
    else
      ++i;
  }
  GST_PAD_PROBE_INFO_DATA(info) = list;
  // A list that lost every buffer is dropped whole.
  return gst_buffer_list_length(list) == 0 ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// Runs on the appsink's streaming thread; each buffer holds one depayloaded Opus frame for
// CloudAudio.
GstFlowReturn CloudMedia::Run::OnAudioSample(GstElement* sink, gpointer self) {
  auto* run = static_cast<Run*>(self);
  GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
  if (!sample) return GST_FLOW_OK;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    run->audio.Decode(std::span<const std::uint8_t>(map.data, map.size));
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  // Always OK, so a sample that cannot be read does not stop the audio branch.
  return GST_FLOW_OK;
}

GstBusSyncReply CloudMedia::Run::OnBusMessage(GstBus*, GstMessage* message, gpointer self) {
  // Runs on the thread that posted the message, since this is a sync handler.
  auto* run = static_cast<Run*>(self);
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR && !run->closing) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    run->log(std::string("Home: media error: ") + (error && error->message ? error->message : "unknown"));
    if (error) g_error_free(error);
  }
  // Nobody reads this bus: everything is handled here and dropped.
  return GST_BUS_DROP;
}

CloudMedia::CloudMedia(CloudMediaConfig config) : config_(std::move(config)) {
  if (!config_.log) config_.log = [](std::string_view line) { LogLine(line); };
}

// Same order as Close: the Run is taken under state_ and torn down outside it while lifecycle_ is
// held.
CloudMedia::~CloudMedia() {
  std::lock_guard lifecycle(lifecycle_);
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(state_);
    run = std::move(run_);
  }
  if (run) Teardown(run);
}

// Each hook holds a shared_ptr, so the media object lives as long as the hooks; start captures
// link by reference, so the sink it installs relies on that link staying alive.
void CloudMedia::Install(const std::shared_ptr<CloudMedia>& media, HomeLinkSeams& seams) {
  seams.start = [media](HomeLink& link, const HomeRequest& request) {
    media->Begin(
        {[&link](EngineMessage m) { link.Relay(std::move(m)); }, [&link](int state) { link.OnConnectionState(state); }},
        request.hevc);
  };
  seams.offer = [media](const std::string& sdp) { return media->Offer(sdp); };
  seams.media = [media](std::uint16_t type, std::span<const std::uint8_t> frame) { media->Send(type, frame); };
  seams.close = [media] { media->Close(); };
}

// The counters reset here, and the sink and codec stored here are read by the next Offer to build
// its Run, so Begin comes first.
void CloudMedia::Begin(CloudMediaSink sink, bool hevc) {
  counters_.lost = 0;
  counters_.recovered = 0;
  counters_.received = 0;
  // The starting NACK wait, which MergeStats may then change.
  counters_.nack_wait_ms = 120;
  counters_.lost_frames = 0;
  std::lock_guard lock(state_);
  sink_ = std::move(sink);
  hevc_ = hevc;
}

OfferResult CloudMedia::Offer(const std::string& text) {
  // GStreamer starts with the first offer, not with the launcher: a first
  // start scans every plugin, which would hold the window up for seconds.
  gst_init(nullptr, nullptr);
  // lifecycle_ is held for the whole negotiation, so Close and destruction wait until Offer
  // returns.
  std::lock_guard lifecycle(lifecycle_);
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(state_);
    // Only one Run at a time; a second offer is refused until Close.
    if (run_) return {false, {}, "a peer connection is already open"};
    run = std::make_shared<Run>(sink_);
    run->hevc = hevc_;
  }
  run->counters = &counters_;
  run->log = config_.log;

  GstSDPMessage* sdp = nullptr;
  // The offer is parsed here, so its bundle credentials can be unified and its video payload type
  // found before webrtcbin sees it.
  if (gst_sdp_message_new_from_text(text.c_str(), &sdp) != GST_SDP_OK || !sdp) return {false, {}, "unreadable offer"};
  if (gst_sdp_message_medias_len(sdp) == 0) {
    gst_sdp_message_free(sdp);
    return {false, {}, "the offer has no media"};
  }
  UnifyBundleCredentials(sdp);
  run->video_pt = VideoPayloadType(sdp, run->hevc);
  // The description takes ownership of sdp, which is freed with it.
  GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);

  run->pipeline = gst_pipeline_new("cloud-play");
  run->webrtc = gst_element_factory_make("webrtcbin", "peer");
  if (!run->pipeline || !run->webrtc) {
    gst_webrtc_session_description_free(offer);
    if (run->webrtc) gst_object_unref(run->webrtc);
    if (run->pipeline) gst_object_unref(run->pipeline);
    // The Run was never published, so it is simply dropped with its pointers cleared.
    run->pipeline = run->webrtc = nullptr;
    return {false, {}, "WebRTC is not available"};
  }
  // Audio still passes webrtcbin's jitter buffer, which must not hold it.
  g_object_set(run->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 0u, nullptr);
  const std::string stun = FirstStunServer(config_.stun_servers);
  if (!stun.empty()) g_object_set(run->webrtc, "stun-server", ("stun://" + stun).c_str(), nullptr);
  gst_bin_add(GST_BIN(run->pipeline), run->webrtc);
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(run->pipeline));
  gst_bus_set_sync_handler(bus, &Run::OnBusMessage, run.get(), nullptr);
  gst_object_unref(bus);

  // Callbacks get the raw pointer; run keeps the Run alive until run_ takes it over.
  Run* r = run.get();
  g_signal_connect(run->pipeline, "deep-element-added", G_CALLBACK(&Run::OnDeepElementAdded), r);
  g_signal_connect(run->webrtc, "notify::connection-state", G_CALLBACK(&Run::OnConnectionState), r);
  g_signal_connect(run->webrtc, "notify::ice-gathering-state", G_CALLBACK(&Run::OnGatheringState), r);
  g_signal_connect(run->webrtc, "on-ice-candidate", G_CALLBACK(&Run::OnIceCandidate), r);
  g_signal_connect(run->webrtc, "on-data-channel", G_CALLBACK(&Run::OnDataChannel), r);
  g_signal_connect(run->webrtc, "pad-added", G_CALLBACK(&Run::OnPadAdded), r);

  // Without a payload type there is no CloudVideo, and the packet probe then lets every packet
  // through.
  if (run->video_pt >= 0) {
    CloudVideo::Config v;
    v.hevc = run->hevc;
    v.payload_type = run->video_pt;
    v.counters = &counters_;
    v.relay = [r](EngineMessage m) { r->sink.relay(std::move(m)); };
    v.send_rtcp = [r](std::vector<std::uint8_t> rtcp) { r->SendRtcp(rtcp); };
    run->video = CloudVideo::Create(run->pipeline, std::move(v));
  }

  // Every failure from here on tears the pipeline down before returning.
  auto fail = [&](const std::string& error) {
    Teardown(run);
    return OfferResult{false, {}, error};
  };
  if (gst_element_set_state(run->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_webrtc_session_description_free(offer);
    return fail("the media pipeline did not start");
  }

  GstPromise* promise = gst_promise_new();
  // Remote offer, answer creation, then local answer, in that order; each step waits for its
  // promise and the first error aborts.
  g_signal_emit_by_name(run->webrtc, "set-remote-description", offer, promise);
  gst_webrtc_session_description_free(offer);
  std::string error = AwaitPromise(promise);
  gst_promise_unref(promise);
  if (!error.empty()) return fail(error);

  promise = gst_promise_new();
  g_signal_emit_by_name(run->webrtc, "create-answer", nullptr, promise);
  GstStructure* reply = nullptr;
  error = AwaitPromise(promise, &reply);
  gst_promise_unref(promise);
  GstWebRTCSessionDescription* answer = nullptr;
  if (reply) {
    // answer is an owned copy, freed once it is set locally.
    gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    gst_structure_free(reply);
  }
  if (!error.empty() || !answer) return fail(error.empty() ? "no answer" : error);

  promise = gst_promise_new();
  g_signal_emit_by_name(run->webrtc, "set-local-description", answer, promise);
  gst_webrtc_session_description_free(answer);
  error = AwaitPromise(promise);
  gst_promise_unref(promise);
  if (!error.empty()) return fail(error);

  std::vector<LocalCandidate> candidates;
  {
    // The answer goes once gathering is complete, or with what was gathered
    // when it takes too long.
    std::unique_lock lock(run->mutex);
    // gathering_limit bounds the wait; on timeout the candidates gathered so far are used,
    // possibly none.
    run->changed.wait_for(lock, config_.gathering_limit, [&] { return run->gathered; });
    candidates = run->candidates;
  }
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(run->webrtc, "local-description", &local, nullptr);
  if (!local) return fail("no local description");
  gchar* local_text = gst_sdp_message_as_text(local->sdp);
  // The local description may lack candidates found after it was made; AddMissingCandidates adds
  // those collected by OnIceCandidate.
  std::string answer_sdp = AddMissingCandidates(local_text ? local_text : "", candidates);
  g_free(local_text);
  gst_webrtc_session_description_free(local);

  std::lock_guard lock(state_);
  // Published only after a complete answer, so Send and Close never see a half-built Run.
  run_ = std::move(run);
  return {true, std::move(answer_sdp), {}};
}

void CloudMedia::Send(std::uint16_t type, std::span<const std::uint8_t> frame) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(state_);
    // The copied shared_ptr keeps the Run alive while it is used outside state_.
    run = run_;
  }
  if (!run) return;
  if (type == kKeyframeRequest) {
    // A keyframe request goes out as RTCP, not over a data channel; until CloudVideo knows the
    // media SSRC it is dropped.
    if (run->video && run->video->media_ssrc() != 0) run->SendRtcp(PictureLossIndication(run->video->media_ssrc()));
    return;
  }
  const auto message = ChannelMessage(frame);
  // A frame that ChannelMessage cannot wrap is dropped.
  if (!message) return;
  GstWebRTCDataChannel* channel = run->ChannelFor(type);
  if (!channel) return;
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(channel, "ready-state", &state, nullptr);
  // Messages sent before the channel opens, or after it closes, are dropped.
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
    GBytes* bytes = g_bytes_new(message->data(), message->size());
    GError* error = nullptr;
    // A failed send is not worth more than the message: it is dropped.
    gst_webrtc_data_channel_send_data_full(channel, bytes, &error);
    if (error) g_error_free(error);
    g_bytes_unref(bytes);
  }
  g_object_unref(channel);
}

void CloudMedia::Close() {
  std::lock_guard lifecycle(lifecycle_);
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(state_);
    run = std::move(run_);
  }
  if (run) Teardown(run);
  // Logs the counters of the session just ended; they stay until the next Begin resets them.
  Log("Home: " + std::to_string(counters_.recovered.load()) + " packets sent again, " +
      std::to_string(counters_.lost.load()) + " lost");
}

void CloudMedia::Teardown(const std::shared_ptr<Run>& run) {
  // Set before anything stops, so callbacks already running stop relaying and logging.
  run->closing = true;
  if (run->pipeline) {
    // Disconnecting by data removes only this Run's handlers.
    g_signal_handlers_disconnect_by_data(run->pipeline, run.get());
    g_signal_handlers_disconnect_by_data(run->webrtc, run.get());
    GstWebRTCDataChannel* channels[2] = {nullptr, nullptr};
    {
      std::lock_guard lock(run->mutex);
      // The channels are taken out under the lock and released outside it.
      channels[0] = std::exchange(run->relay_channel, nullptr);
      channels[1] = std::exchange(run->input_channel, nullptr);
    }
    for (GstWebRTCDataChannel* c : channels) {
      if (!c) continue;
      g_signal_handlers_disconnect_by_data(c, run.get());
      g_object_unref(c);
    }
    // Stopping the pipeline joins its streaming threads: no callback runs
    // after this.
    gst_element_set_state(run->pipeline, GST_STATE_NULL);
    gst_object_unref(run->pipeline);
    run->pipeline = run->webrtc = nullptr;
  }
  // The session reference goes last, under the lock SendRtcp takes its own reference under, so a
  // concurrent send either has its reference or finds none.
  std::lock_guard lock(run->mutex);
  if (run->session) gst_object_unref(run->session);
  run->session = nullptr;
}

}  // namespace corvane
