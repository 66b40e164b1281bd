/*
 * Drives a GStreamer webrtcbin as the sending peer. The constructor builds one pipeline in which
 * an appsrc-fed H.264 or H.265 payloader and an Opus test tone both feed the element named "send",
 * then opens two data channels on it. Offer and Answer carry the SDP exchange, and StartVideo
 * starts a thread that encodes pictures and pushes them into the appsrc. A probe on the
 * payloader's output holds chosen RTP packets in held_, and a probe on each internal rtpsession's
 * incoming RTCP feeds ReadFeedback, which pushes held packets out again when a NACK names them.
 * Counters are atomics and the maps sit behind mutex_, since GStreamer threads write them.
 */
#include "webrtc_sender.h"

#include <gst/app/gstappsrc.h>
#include <gst/sdp/sdp.h>

#include <chrono>
#include <cstdio>

#include "media_video_encoder.h"

namespace services_test {

namespace {

// Blocks until the promise is answered and returns its error text, or empty on success; with a
// `field`, the reply's description of that name goes to *out. With no field, a missing reply
// counts as success, since setting a description may answer without one; with a field it is "no
// reply".
std::string Await(GstPromise* promise, const char* field, GstWebRTCSessionDescription** out) {
  gst_promise_wait(promise);
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (!reply) return field ? "no reply" : "";  // a description is set without one
  if (gst_structure_has_field(reply, "error")) {
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    std::string text = error ? error->message : "error";
    if (error) g_error_free(error);
    return text;
  }
  if (field) gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, out, nullptr);
  return {};
}

// Reads a big-endian value, as RTP and RTCP headers store them; bytes 0x12 0x34 give 0x1234.
std::uint16_t Be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::uint32_t Be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

// Every early return leaves ok_ false, so callers check ok() before Offer.
WebRtcSender::WebRtcSender(int drop_every, bool hevc) : drop_every_(drop_every), hevc_(hevc) {
  gst_init(nullptr, nullptr);
  GError* error = nullptr;
  const std::string codec = hevc ? "265" : "264";
  // One codec string picks the caps, the payloader and the encoding name: "265" gives
  // video/x-h265, rtph265pay and H265. config-interval=-1 makes the payloader send parameter sets
  // with each key frame, and mtu=1200 splits one picture over several RTP packets.
  const std::string description =
      "webrtcbin name=send bundle-policy=max-bundle "
      "appsrc name=video is-live=true format=time do-timestamp=true "
      "caps=video/x-h" +
      codec +
      ",stream-format=byte-stream,alignment=au,framerate=30/1 "
      "! rtph" +
      codec +
      "pay name=pay pt=96 mtu=1200 config-interval=-1 "
      "! application/x-rtp,media=video,encoding-name=H" +
      codec +
      ",payload=96,clock-rate=90000 ! send. "
      "audiotestsrc is-live=true wave=sine freq=440 ! audioconvert ! audioresample ! opusenc "
      "! rtpopuspay pt=111 ! application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000 ! send.";
  pipeline_ = gst_parse_launch(description.c_str(), &error);
  if (error) {
    g_error_free(error);
    return;
  }
  // gst_bin_get_by_name returns new references; the destructor drops each one.
  webrtc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "send");
  video_src_ = gst_bin_get_by_name(GST_BIN(pipeline_), "video");
  GstElement* pay = gst_bin_get_by_name(GST_BIN(pipeline_), "pay");
  pay_src_ = gst_element_get_static_pad(pay, "src");
  gst_object_unref(pay);
  // Sees every RTP packet the payloader emits, as single buffers or lists, before webrtcbin does,
  // so HoldBack can remove some.
  gst_pad_add_probe(pay_src_, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    &WebRtcSender::OnVideoPacket, this, nullptr);
  // webrtcbin creates its rtpsession elements inside itself, so elements added anywhere below the
  // pipeline are watched to reach the RTCP that comes back.
  g_signal_connect(pipeline_, "deep-element-added", G_CALLBACK(&WebRtcSender::OnElement), this);
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return;
  // The channels are created before Offer, so the offer describes them.
  g_signal_emit_by_name(webrtc_, "create-data-channel", "relay", nullptr, &relay_);
  g_signal_emit_by_name(webrtc_, "create-data-channel", "input", nullptr, &input_);
  if (!relay_ || !input_) return;
  g_signal_connect(relay_, "on-message-data", G_CALLBACK(&WebRtcSender::OnChannelData), this);
  g_signal_connect(input_, "on-message-data", G_CALLBACK(&WebRtcSender::OnChannelData), this);
  ok_ = true;
}

WebRtcSender::~WebRtcSender() {
  // Assigning an empty jthread asks the feeder to stop and joins it, so no push reaches the appsrc
  // while it is torn down.
  feeder_ = {};
  // Going to NULL stops the streaming threads and their probes before held buffers and references
  // are released below.
  if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_NULL);
  for (auto& [seq, buffer] : held_) gst_buffer_unref(buffer);
  if (relay_) g_object_unref(relay_);
  if (input_) g_object_unref(input_);
  if (pay_src_) gst_object_unref(pay_src_);
  if (video_src_) gst_object_unref(video_src_);
  if (webrtc_) gst_object_unref(webrtc_);
  if (pipeline_) gst_object_unref(pipeline_);
}

std::string WebRtcSender::Offer() {
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
  GstWebRTCSessionDescription* offer = nullptr;
  const std::string error = Await(promise, "offer", &offer);
  gst_promise_unref(promise);
  if (!error.empty() || !offer) return {};
  promise = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "set-local-description", offer, promise);
  Await(promise, nullptr, nullptr);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(offer);
  // The agent's offer carries its candidates too: wait for all of them.
  for (int i = 0; i < 500; ++i) {
    // At most 500 polls 10 ms apart, about five seconds; if gathering isn't complete by then, the
    // description is read with the candidates gathered so far.
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc_, "ice-gathering-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  GstWebRTCSessionDescription* local = nullptr;
  // Read back from webrtcbin after gathering, so it includes candidates that were found after
  // create-offer.
  g_object_get(webrtc_, "local-description", &local, nullptr);
  if (!local) return {};
  gchar* text = gst_sdp_message_as_text(local->sdp);
  std::string sdp = text;
  g_free(text);
  gst_webrtc_session_description_free(local);
  return sdp;
}

bool WebRtcSender::Answer(const std::string& sdp) {
  GstSDPMessage* message = nullptr;
  // SDP that does not parse is refused without touching webrtcbin.
  if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK) return false;
  // The description takes over `message`, so freeing `answer` frees both.
  GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "set-remote-description", answer, promise);
  const std::string error = Await(promise, nullptr, nullptr);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(answer);
  // The refused SDP is printed whole, so a failing test shows what was offered back.
  if (!error.empty()) std::fprintf(stderr, "sender: the answer was refused: %s\n%s\n", error.c_str(), sdp.c_str());
  return error.empty();
}

void WebRtcSender::StartVideo() {
  // The thread uses `this`; the destructor stops and joins it before anything else.
  feeder_ = std::jthread([this](std::stop_token stop) {
    sim::VideoEncoderConfig config;
    config.width = 320;
    config.height = 240;
    config.fps = 30;
    config.bitrate_kbps = 1500;
    config.codec = hevc_ ? sim::VideoCodec::H265 : sim::VideoCodec::H264;
    std::string error;
    auto encoder = sim::VideoEncoder::create(config, &error);
    if (!encoder) return;
    auto next = std::chrono::steady_clock::now();
    for (std::uint32_t n = 0; !stop.stop_requested(); ++n) {
      std::vector<std::uint8_t> frame;
      bool key = false;
      // Frame n is forced as a key frame when n is a multiple of 30; at 30 per second, frames 0,
      // 30 and 60 give one per second.
      if (encoder->encode(n, n % 30 == 0, &frame, &key)) {
        // The console's frames carry no parameter sets: they go in front
        // of each key frame, as an agent must send them.
        std::vector<std::uint8_t> unit;
        if (key) unit = encoder->header();
        unit.insert(unit.end(), frame.begin(), frame.end());
        // The appsrc has do-timestamp, so each buffer is stamped when pushed; the push takes
        // ownership of the buffer.
        gst_app_src_push_buffer(GST_APP_SRC(video_src_), gst_buffer_new_memdup(unit.data(), unit.size()));
      }
      // The deadline advances from the previous one, not from now, so encoding time does not pile
      // up as drift.
      next += std::chrono::milliseconds(33);
      std::this_thread::sleep_until(next);
    }
  });
}

bool WebRtcSender::SendOn(const std::string& label, const std::vector<std::uint8_t>& bytes) {
  // Any label but "relay" goes to the input channel.
  GstWebRTCDataChannel* channel = label == "relay" ? relay_ : input_;
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  const gboolean sent = gst_webrtc_data_channel_send_data_full(channel, data, nullptr);
  g_bytes_unref(data);
  return sent;
}

std::vector<std::vector<std::uint8_t>> WebRtcSender::Received(const std::string& label) {
  std::lock_guard lock(mutex_);
  // Copied under the lock; an unknown label adds an empty entry and yields nothing.
  return received_[label];
}

// Returning DROP for a single held buffer removes it from the stream.
GstPadProbeReturn WebRtcSender::OnVideoPacket(GstPad*, GstPadProbeInfo* info, gpointer self) {
  auto* s = static_cast<WebRtcSender*>(self);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)
    return s->HoldBack(GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  // The payloader hands a fragmented picture over as one list.
  GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
  // Held packets are removed in place, so i only advances past packets that are kept.
  for (guint i = 0; i < gst_buffer_list_length(list);) {
    if (s->HoldBack(gst_buffer_list_get(list, i)))
      gst_buffer_list_remove(list, i, 1);
    else
      ++i;
  }
  // The writable list may be a new copy, so it is put back into info; a list emptied of all its
  // packets is dropped entirely.
  GST_PAD_PROBE_INFO_DATA(info) = list;
  return gst_buffer_list_length(list) == 0 ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

bool WebRtcSender::HoldBack(GstBuffer* buffer) {
  std::uint8_t head[12];
  if (gst_buffer_extract(buffer, 0, head, sizeof head) != sizeof head) return false;
  // The SSRC in bytes 8 to 11 of the RTP header is kept so ReadFeedback answers only feedback
  // about this stream.
  video_ssrc_ = Be32(head + 8);
  const int count = ++video_packets_;
  // Loss starts once the stream runs, so the receiver knows the sender.
  if (drop_every_ == 0 || count < 100 || count % drop_every_ != 0) return false;
  std::lock_guard lock(mutex_);
  const std::uint16_t seq = Be16(head + 2);
  // A sequence number already held is not held again, so held_ keeps one buffer for each number.
  if (held_.count(seq)) return false;
  // The extra reference keeps the packet alive after the probe drops it.
  held_[seq] = gst_buffer_ref(buffer);
  ++dropped_;
  return true;
}

void WebRtcSender::OnElement(GstBin*, GstBin*, GstElement* element, gpointer self) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory && g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "rtpsession") == 0)
    g_signal_connect(element, "pad-added", G_CALLBACK(&WebRtcSender::OnSessionPad), self);
}

void WebRtcSender::OnSessionPad(GstElement*, GstPad* pad, gpointer self) {
  // Only the pad that receives RTCP from the far side is probed.
  if (g_strcmp0(GST_PAD_NAME(pad), "recv_rtcp_sink") == 0)
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &WebRtcSender::OnRtcp, self, nullptr);
}

GstPadProbeReturn WebRtcSender::OnRtcp(GstPad*, GstPadProbeInfo* info, gpointer self) {
  GstMapInfo map;
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    static_cast<WebRtcSender*>(self)->ReadFeedback(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
  }
  // The packet always goes on to the session after it has been read.
  return GST_PAD_PROBE_OK;
}

// Walks a compound RTCP packet for generic NACKs (205/1) and picture-loss
// indications (206/1) naming our video.
void WebRtcSender::ReadFeedback(const std::uint8_t* p, std::size_t n) {
  std::vector<std::uint16_t> wanted;
  while (n >= 4) {
    // The header's length counts 32-bit words minus one: a value of 3 gives (3 + 1) * 4 = 16
    // bytes.
    const std::size_t length = (static_cast<std::size_t>(Be16(p + 2)) + 1) * 4;
    // A version other than 2, or a length past the buffer, ends the walk and the rest is ignored.
    if ((p[0] >> 6) != 2 || length > n) break;
    const int fmt = p[0] & 0x1f;
    // In feedback packets the media SSRC sits at bytes 8 to 11, after the sender's own; only
    // packets naming this video count.
    if (length >= 12 && Be32(p + 8) == video_ssrc_) {
      if (p[1] == 206 && fmt == 1) ++plis_;
      if (p[1] == 205 && fmt == 1) {
        // Each 4-byte entry after the 12-byte header is a PID and a bitmask of the 16 numbers
        // after it: PID 1000 with mask 0x0005 asks for 1000, 1001 and 1003.
        for (std::size_t i = 12; i + 4 <= length; i += 4) {
          const std::uint16_t pid = Be16(p + i);
          const std::uint16_t blp = Be16(p + i + 2);
          wanted.push_back(pid);
          for (int b = 0; b < 16; ++b)
            if (blp & (1 << b)) wanted.push_back(static_cast<std::uint16_t>(pid + b + 1));
        }
      }
    }
    p += length;
    n -= length;
  }
  // Every requested number counts in nacked_, whether held or not; only held ones count in resent_
  // and go out again.
  for (std::uint16_t seq : wanted) {
    ++nacked_;
    GstBuffer* again = nullptr;
    {
      std::lock_guard lock(mutex_);
      auto it = held_.find(seq);
      if (it == held_.end()) continue;
      again = it->second;
      held_.erase(it);
    }
    ++resent_;
    // gst_pad_push takes over the reference held_ kept.
    gst_pad_push(pay_src_, again);
  }
}

// Runs on a webrtcbin thread; the bytes are copied because `data` belongs to the signal.
void WebRtcSender::OnChannelData(GstWebRTCDataChannel* channel, GBytes* data, gpointer self) {
  auto* s = static_cast<WebRtcSender*>(self);
  gsize size = 0;
  const auto* bytes = static_cast<const std::uint8_t*>(g_bytes_get_data(data, &size));
  std::lock_guard lock(s->mutex_);
  s->received_[channel == s->relay_ ? "relay" : "input"].emplace_back(bytes, bytes + size);
}

}  // namespace services_test
