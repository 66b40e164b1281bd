/*
 * Builds one GStreamer WebRTC sending peer for a play request. Encoded frames from AgentVideo are
 * packetized to RTP and taken out through an app sink. They are handed to RtpSender with the fault
 * settings, and what it lets out returns through a second app source into webrtcbin; a test tone
 * goes beside it as Opus. Create builds the pipeline, and Offer returns the SDP with every
 * gathered candidate. Answer applies the launcher's answer and hooks RTCP feedback, so NACKs reach
 * the sender and key-frame requests reach the encoder. Video starts on connection, and a ticker
 * thread sends statistics once a second on the relay channel.
 */
#include "agent_peer.h"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "agent_video.h"
#include "platform/hex.h"
#include "platform/thread.h"
#include "relay_messages.h"
#include "rtp_history.h"
#include "rtp_sender.h"

namespace agent_sim {

namespace {

// Used both in the pipeline's payloader settings and in the caps the offer declares, so the two
// always agree.
constexpr int kVideoPayloadType = 96;
constexpr int kAudioPayloadType = 111;
// How long Offer waits for ICE gathering to complete before going on with whatever candidates have
// arrived.
constexpr auto kGatheringLimit = std::chrono::seconds(5);
constexpr guint kRtcpRtpFeedback = 205;  // transport-layer feedback
constexpr guint kRtcpPayloadFeedback = 206;
constexpr guint kFeedbackNack = 1;  // generic NACK (RTP feedback)
constexpr guint kFeedbackPli = 1;   // picture-loss indication (payload feedback)
constexpr guint kFeedbackFir = 4;   // full intra request (payload feedback)

// Deleters that release GStreamer references on every early return of Build and of the offer and
// answer steps.
struct GstUnref {
  void operator()(gpointer p) const { gst_object_unref(p); }
};
template <typename T>
using GstPtr = std::unique_ptr<T, GstUnref>;

struct CapsUnref {
  void operator()(GstCaps* c) const { gst_caps_unref(c); }
};
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;

struct PromiseUnref {
  void operator()(GstPromise* p) const { gst_promise_unref(p); }
};
using PromisePtr = std::unique_ptr<GstPromise, PromiseUnref>;

struct DescriptionFree {
  void operator()(GstWebRTCSessionDescription* d) const { gst_webrtc_session_description_free(d); }
};
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;

// Width of a 16:9 picture of the given height, rounded up to a multiple of 16: 720 gives 1280 and
// 1080 gives 1920, while 500 gives 888 and then (888 + 15) / 16 * 16 = 896.
int WidthFor(int height) {
  return (height * 16 / 9 + 15) / 16 * 16;
}

// The H.264 profile-level-id (profile, constraint flags, level) from the
// encoder's sequence parameter set, so the offer declares what it sends.
std::string ProfileLevelId(const std::vector<std::uint8_t>& header) {
  // Looks for the Annex B start code 00 00 01 followed by a NAL header of type 7 (SPS); the three
  // bytes after that header are profile, constraint flags and level. The bound i + 6 < size keeps
  // all three inside the buffer.
  for (std::size_t i = 0; i + 6 < header.size(); i++) {
    if (header[i] == 0 && header[i + 1] == 0 && header[i + 2] == 1 && (header[i + 3] & 0x1f) == 7)
      return platform::hex_encode(std::span(header).subspan(i + 4, 3));
  }
  // Without a sequence parameter set in the header, a fixed default is declared.
  return "42e01f";
}

CapsPtr VideoRtpCaps(bool hevc, guint ssrc, const std::vector<std::uint8_t>& header) {
  // NACK and PLI feedback without a retransmission payload type: the
  // launcher asks for lost packets again and gets the originals.
  GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                      G_TYPE_STRING, hevc ? "H265" : "H264", "payload", G_TYPE_INT, kVideoPayloadType,
                                      "clock-rate", G_TYPE_INT, 90000, "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE,
                                      "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, "ssrc", G_TYPE_UINT, ssrc, nullptr);
  // These H.264 parameters go only into H.264 caps; H.265 caps get none of them.
  if (!hevc)
    gst_caps_set_simple(caps, "packetization-mode", G_TYPE_STRING, "1", "level-asymmetry-allowed", G_TYPE_STRING, "1",
                        "profile-level-id", G_TYPE_STRING, ProfileLevelId(header).c_str(), nullptr);
  return CapsPtr(caps);
}

CapsPtr AudioRtpCaps() {
  return CapsPtr(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name",
                                     G_TYPE_STRING, "OPUS", "payload", G_TYPE_INT, kAudioPayloadType, "clock-rate",
                                     G_TYPE_INT, 48000, "encoding-params", G_TYPE_STRING, "2", nullptr));
}

// Waits for a promise; the reply, or null when it was not answered or holds an error.
const GstStructure* Await(GstPromise* promise, std::string* error) {
  // Blocks the calling thread until webrtcbin replies to, interrupts or expires the promise.
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    *error = "no reply";
    return nullptr;
  }
  // The reply stays owned by the promise, so callers keep their PromisePtr alive until they have
  // read from it.
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* e = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
    *error = e ? e->message : "refused";
    if (e) g_error_free(e);
    return nullptr;
  }
  return reply;
}

}  // namespace

// All state of one peer. GStreamer callbacks receive a raw pointer to it as user data, so it must
// stay in place until its destructor has disconnected them.
struct AgentPeer::Impl {
  PlayRequest play;
  Say say;
  GstPtr<GstElement> pipeline;
  GstElement* pc = nullptr;  // owned by the pipeline
  // Borrowed like pc: the pipeline's bin holds the references.
  GstElement* video_src = nullptr;
  GstElement* rtp_src = nullptr;
  GstElement* rtp_out = nullptr;
  // Channels held with a reference of our own, released by these members after the destructor has
  // disconnected their handlers.
  GstPtr<GstWebRTCDataChannel> relay;
  GstPtr<GstWebRTCDataChannel> input;
  std::vector<GstPtr<GObject>> sessions;  // RTP sessions whose feedback we read
  std::unique_ptr<RtpSender> sender;
  std::unique_ptr<AgentVideo> video;

  // Guards gathered, candidates and frames, which GStreamer's threads and the signalling thread
  // both touch; changed wakes Offer when gathering completes.
  std::mutex mutex;
  std::condition_variable changed;
  bool gathered = false;
  std::vector<std::pair<guint, std::string>> candidates;  // m-line, "candidate:..."
  // Kept to at most 128 entries by PushFrame, enough for frames still on their way from appsrc to
  // the payloader.
  std::map<GstClockTime, std::uint32_t> frames;           // video PTS -> picture number
  // Read by the ticker and by Relay without taking the mutex.
  std::atomic<bool> relay_open{false};
  std::atomic<bool> video_started{false};

  // Used only so the ticker sleeps a second at a time yet wakes at once when its stop token is
  // set.
  std::mutex ticker_mutex;
  std::condition_variable_any ticker_wake;
  std::jthread ticker;

  ~Impl();
  bool Build(sim::MediaSettings& faults, sim::FrameTimes* frame_times, std::string* error);
  void PushFrame(std::vector<std::uint8_t> frame, std::uint32_t number);
  void OnRtp(GstSample* sample);
  void OnFeedback(guint type, guint fbtype, guint media_ssrc, GstBuffer* fci);
  void OnChannelMessage(GstWebRTCDataChannel* channel, GBytes* data);
  void OnConnectionState();
  void Tick(std::stop_token stop);
  void HookFeedback();
};

namespace {

// Runs on the app sink's streaming thread for each RTP packet the payloader emits; returning EOS
// when no sample can be pulled ends that flow.
GstFlowReturn OnNewSample(GstAppSink* sink, gpointer user) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_EOS;
  static_cast<AgentPeer::Impl*>(user)->OnRtp(sample);
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// Candidates are only collected here; Offer writes them into the SDP once gathering is over.
void OnIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer user) {
  auto* impl = static_cast<AgentPeer::Impl*>(user);
  std::lock_guard lock(impl->mutex);
  impl->candidates.emplace_back(mline, candidate);
}

// Only the complete state matters: it sets gathered under the lock and wakes Offer's wait.
void OnGatheringState(GstElement* pc, GParamSpec*, gpointer user) {
  auto* impl = static_cast<AgentPeer::Impl*>(user);
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(pc, "ice-gathering-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  {
    std::lock_guard lock(impl->mutex);
    impl->gathered = true;
  }
  impl->changed.notify_all();
}

void OnConnectionStateNotify(GstElement*, GParamSpec*, gpointer user) {
  static_cast<AgentPeer::Impl*>(user)->OnConnectionState();
}

void OnFeedbackRtcp(GObject*, guint type, guint fbtype, guint, guint media_ssrc, GstBuffer* fci, gpointer user) {
  static_cast<AgentPeer::Impl*>(user)->OnFeedback(type, fbtype, media_ssrc, fci);
}

void OnMessageData(GstWebRTCDataChannel* channel, GBytes* data, gpointer user) {
  static_cast<AgentPeer::Impl*>(user)->OnChannelMessage(channel, data);
}

// Marks the channel open, which lets the ticker and Relay send, then sends the session-state
// message before anything else.
void OnRelayOpen(GstWebRTCDataChannel* channel, gpointer user) {
  auto* impl = static_cast<AgentPeer::Impl*>(user);
  impl->relay_open.store(true);
  impl->say("relay channel open");
  // The console's session is streaming by the time its agent relays anything.
  const auto streaming = SessionStateMessage(2, false, "", "");
  GBytes* bytes = g_bytes_new(streaming.data(), streaming.size());
  gst_webrtc_data_channel_send_data_full(channel, bytes, nullptr);
  g_bytes_unref(bytes);
}

// Resends repeat a packet's SRTP index, which libsrtp refuses unless told
// that the sender does this on purpose (safe: the payload is the same). It
// also refuses an index older than its replay window, and srtpenc then stops
// the whole stream: a slow receiver asks for packets up to the resend
// history's length behind the newest, so the window is made well beyond that
// history (libsrtp takes less than 32768).
void OnDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer) {
  // deep-element-added also fires for elements webrtcbin creates inside itself later, so every
  // srtpenc it makes gets these settings.
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory && std::string(GST_OBJECT_NAME(factory)) == "srtpenc")
    g_object_set(element, "allow-repeat-tx", TRUE, "replay-window-size", 16384u, nullptr);
}

// Runs synchronously on whichever thread posts the message. Errors are reported through say, and
// every message is dropped so nothing piles up on the bus.
GstBusSyncReply OnBusMessage(GstBus*, GstMessage* message, gpointer user) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* e = nullptr;
    gst_message_parse_error(message, &e, nullptr);
    static_cast<AgentPeer::Impl*>(user)->say(std::string("media error: ") + (e ? e->message : "unknown"));
    if (e) g_error_free(e);
  }
  return GST_BUS_DROP;
}

}  // namespace

AgentPeer::Impl::~Impl() {
  // GStreamer's threads call into the video feed and the sender, so they stop
  // first; the feed may still push into the stopped pipeline, which refuses.
  ticker.request_stop();
  // The ticker is joined first because Tick reads the sender, the video feed and the relay
  // channel.
  if (ticker.joinable()) ticker.join();
  // Setting NULL stops the streaming threads, so no app sink or feedback callback can reach
  // members that are destroyed below.
  if (pipeline) gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  // Handlers are disconnected while this still lives; the sessions and channels themselves are
  // released later by the members' deleters.
  for (auto& s : sessions) g_signal_handlers_disconnect_by_data(s.get(), this);
  for (auto* c : {relay.get(), input.get()})
    if (c) g_signal_handlers_disconnect_by_data(c, this);
  if (pc) g_signal_handlers_disconnect_by_data(pc, this);
  video.reset();
  sender.reset();
}

bool AgentPeer::Impl::Build(sim::MediaSettings& faults, sim::FrameTimes* frame_times, std::string* error) {
  const std::string codec = play.hevc ? "h265" : "h264";
  // Declared in the offer, so a receiver can tell the video stream by its
  // SSRC and not only by its payload type.
  const guint ssrc = g_random_int();
  // One launch string holds three separate chains. Appsrc "video" runs through the parser and
  // payloader into appsink "rtpout", keeping the PTS PushFrame sets. Appsrc "rtp" is fed by
  // RtpSender, and the Opus test tone ends in capsfilter "audiocaps"; the last two are linked to
  // webrtcbin below.
  const std::string description =
      "webrtcbin name=pc bundle-policy=max-bundle "
      "appsrc name=video is-live=true format=time do-timestamp=false "
      "caps=video/x-" +
      codec + ",stream-format=byte-stream,alignment=au ! " + codec + "parse ! rtp" + codec +
      "pay pt=" + std::to_string(kVideoPayloadType) + " ssrc=" + std::to_string(ssrc) +
      " mtu=1200 config-interval=0 ! appsink name=rtpout sync=false "
      "appsrc name=rtp is-live=true format=time do-timestamp=true "
      "audiotestsrc is-live=true wave=sine freq=440 volume=0.2 ! audioconvert ! audioresample ! "
      "audio/x-raw,rate=48000,channels=2 ! opusenc ! rtpopuspay pt=" +
      std::to_string(kAudioPayloadType) + " mtu=1200 ! capsfilter name=audiocaps";
  GError* e = nullptr;
  GstElement* built = gst_parse_launch(description.c_str(), &e);
  // gst_parse_launch can return an element and an error together, so both are checked and both are
  // released.
  if (!built || e) {
    *error = std::string("could not build the pipeline: ") + (e ? e->message : "unknown");
    if (e) g_error_free(e);
    if (built) gst_object_unref(built);
    return false;
  }
  pipeline.reset(built);
  GstBin* bin = GST_BIN(pipeline.get());
  // Connected before any state change, so that srtpenc elements created later are caught.
  g_signal_connect(bin, "deep-element-added", G_CALLBACK(OnDeepElementAdded), nullptr);
  pc = gst_bin_get_by_name(bin, "pc");
  video_src = gst_bin_get_by_name(bin, "video");
  rtp_src = gst_bin_get_by_name(bin, "rtp");
  rtp_out = gst_bin_get_by_name(bin, "rtpout");
  // Unlike the four above, this reference is kept only for Build and released when it returns.
  GstPtr<GstElement> audio_caps(gst_bin_get_by_name(bin, "audiocaps"));
  // The bin keeps them alive; these pointers only name them.
  for (auto* el : {pc, video_src, rtp_src, rtp_out}) gst_object_unref(el);

  GstPtr<GstBus> bus(gst_element_get_bus(pipeline.get()));
  // Given this Impl as data, so errors from any streaming thread are reported through say.
  gst_bus_set_sync_handler(bus.get(), OnBusMessage, this, nullptr);

  sim::VideoEncoderConfig config;
  config.height = play.resolution;
  config.width = WidthFor(play.resolution);
  config.fps = play.fps;
  config.bitrate_kbps = play.kbps;
  config.codec = play.hevc ? sim::VideoCodec::H265 : sim::VideoCodec::H264;
  // Frames go to PushFrame with their picture number; the third callback argument is not used
  // here.
  video = AgentVideo::Create(
      config, frame_times, [this](std::vector<std::uint8_t> f, std::uint32_t n, bool) { PushFrame(std::move(f), n); },
      error);
  if (!video) return false;
  // Each packet RtpSender lets out, first sent or resent, is copied into a new buffer, which the
  // rtp appsrc takes ownership of.
  sender = std::make_unique<RtpSender>(
      faults, frame_times,
      [this](RtpSender::Packet p) {
        gst_app_src_push_buffer(GST_APP_SRC(rtp_src), gst_buffer_new_memdup(p.data(), p.size()));
      },
      say);

  // Both tracks are send-only transceivers whose codec is fixed here, so the
  // offer does not wait for caps to flow.
  const auto link_track = [&](GstElement* upstream, CapsPtr caps) {
    // Requests a webrtcbin sink pad with the track's caps, links the chain's last element to it,
    // and makes its transceiver send-only with those caps as codec preferences. Returns false if
    // any step fails.
    GstPadTemplate* templ = gst_element_get_pad_template(pc, "sink_%u");
    GstPtr<GstPad> sink(gst_element_request_pad(pc, templ, nullptr, caps.get()));
    GstPtr<GstPad> src(gst_element_get_static_pad(upstream, "src"));
    if (!sink || gst_pad_link(src.get(), sink.get()) != GST_PAD_LINK_OK) return false;
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sink.get(), "transceiver", &transceiver, nullptr);
    if (!transceiver) return false;
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                 caps.get(), nullptr);
    gst_object_unref(transceiver);
    return true;
  };
  CapsPtr video_caps = VideoRtpCaps(play.hevc, ssrc, video->header());
  // The rtp appsrc announces the same caps the video transceiver is given, so its packets match
  // what the offer declares.
  g_object_set(rtp_src, "caps", video_caps.get(), nullptr);
  CapsPtr audio = AudioRtpCaps();
  // The capsfilter makes the Opus payloader's output exactly the caps the audio transceiver
  // declares.
  g_object_set(audio_caps.get(), "caps", audio.get(), nullptr);
  if (!link_track(rtp_src, std::move(video_caps)) || !link_track(audio_caps.get(), std::move(audio))) {
    *error = "could not add the tracks";
    return false;
  }

  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = OnNewSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(rtp_out), &callbacks, this, nullptr);
  g_signal_connect(pc, "on-ice-candidate", G_CALLBACK(OnIceCandidate), this);
  g_signal_connect(pc, "notify::ice-gathering-state", G_CALLBACK(OnGatheringState), this);
  g_signal_connect(pc, "notify::connection-state", G_CALLBACK(OnConnectionStateNotify), this);
  // webrtcbin takes data channels only once it has left the null state.
  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    *error = "the pipeline did not start";
    return false;
  }

  GstWebRTCDataChannel* channel = nullptr;
  // Both channels are created here, before the offer, so they appear in it; relay and input take
  // over the reference the signal returns.
  g_signal_emit_by_name(pc, "create-data-channel", "relay", nullptr, &channel);
  relay.reset(channel);
  channel = nullptr;
  g_signal_emit_by_name(pc, "create-data-channel", "input", nullptr, &channel);
  input.reset(channel);
  if (!relay || !input) {
    *error = "could not create the data channels";
    return false;
  }
  // Messages on either channel are only reported.
  for (auto* c : {relay.get(), input.get()}) g_signal_connect(c, "on-message-data", G_CALLBACK(OnMessageData), this);
  g_signal_connect(relay.get(), "on-open", G_CALLBACK(OnRelayOpen), this);
  // The ticker starts last, once everything Tick reads exists.
  ticker = std::jthread([this](std::stop_token stop) { Tick(stop); });
  return true;
}

void AgentPeer::Impl::PushFrame(std::vector<std::uint8_t> frame, std::uint32_t number) {
  // With no clock yet, the frame is dropped.
  GstPtr<GstClock> clock(gst_element_get_clock(pipeline.get()));
  if (!clock) return;
  // The PTS is the pipeline's running time now; it is stamped on the buffer and recorded against
  // the picture number, so OnRtp can find the frame again.
  const GstClockTime pts = gst_clock_get_time(clock.get()) - gst_element_get_base_time(pipeline.get());
  {
    std::lock_guard lock(mutex);
    frames[pts] = number;
    while (frames.size() > 128) frames.erase(frames.begin());
  }
  GstBuffer* buffer = gst_buffer_new_memdup(frame.data(), frame.size());
  GST_BUFFER_PTS(buffer) = pts;
  gst_app_src_push_buffer(GST_APP_SRC(video_src), buffer);
}

void AgentPeer::Impl::OnRtp(GstSample* sample) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  // A buffer that cannot be mapped is dropped rather than sent.
  if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  RtpSender::Packet packet(map.data, map.data + map.size);
  gst_buffer_unmap(buffer, &map);
  std::optional<std::uint32_t> frame;
  // Only the marker packet, the last of a frame, is looked up. The lookup relies on the packet
  // carrying its frame's PTS; when nothing matches, the packet goes out without a frame number.
  if (RtpMarker(packet)) {
    std::lock_guard lock(mutex);
    const auto it = frames.find(GST_BUFFER_PTS(buffer));
    if (it != frames.end()) frame = it->second;
  }
  sender->Send(std::move(packet), frame);
}

void AgentPeer::Impl::OnFeedback(guint type, guint fbtype, guint media_ssrc, GstBuffer* fci) {
  // Feedback about any other SSRC, such as the audio stream's, falls through every branch below
  // and is ignored.
  const std::uint32_t ssrc = sender->ssrc();
  std::vector<std::uint8_t> bytes;
  GstMapInfo map;
  // The FCI is copied out so the buffer is unmapped before acting on it; with no FCI, bytes stays
  // empty.
  if (fci && gst_buffer_map(fci, &map, GST_MAP_READ)) {
    bytes.assign(map.data, map.data + map.size);
    gst_buffer_unmap(fci, &map);
  }
  if (type == kRtcpPayloadFeedback && fbtype == kFeedbackPli && media_ssrc == ssrc) {
    say("picture loss, key frame next");
    video->RequestKeyFrame();
  } else if (type == kRtcpPayloadFeedback && fbtype == kFeedbackFir) {
    // The offer allows full intra requests too (webrtcbin adds "ccm fir");
    // they name the sender in their FCI entries (SSRC, sequence, 3 reserved).
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const std::uint32_t target =
          static_cast<std::uint32_t>(bytes[i]) << 24 | bytes[i + 1] << 16 | bytes[i + 2] << 8 | bytes[i + 3];
      if (target == ssrc) {
        say("full intra request, key frame next");
        video->RequestKeyFrame();
        break;
      }
    }
  } else if (type == kRtcpRtpFeedback && fbtype == kFeedbackNack && media_ssrc == ssrc) {
    // The NACK's FCI goes to the sender as it is; the sender decides which packets to send again.
    sender->Nack(bytes);
  }
}

void AgentPeer::Impl::OnChannelMessage(GstWebRTCDataChannel* channel, GBytes* data) {
  gsize size = 0;
  const auto* bytes = static_cast<const std::uint8_t*>(g_bytes_get_data(data, &size));
  const std::string label = channel == input.get() ? "input" : "relay";
  // The first two bytes are a little-endian type, so 0x05 0x01 gives 261; the rest is logged as
  // hex.
  if (!bytes || size < 2) {
    say("bad " + label + " message: shorter than its type");
    return;
  }
  const unsigned type = bytes[0] | bytes[1] << 8;
  say("got " + label + " " + std::to_string(type) + " " +
      platform::hex_encode(std::span<const std::uint8_t>(bytes + 2, size - 2)));
}

void AgentPeer::Impl::OnConnectionState() {
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(pc, "connection-state", &state, nullptr);
  say("media connection " + std::to_string(static_cast<int>(state)));
  // Frames before the connection would only be lost, the first key frame with them.
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED && !video_started.exchange(true)) video->Start();
}

void AgentPeer::Impl::Tick(std::stop_token stop) {
  platform::set_thread_name("agent stats");
  // The console's engine reports its statistics once a second; the agent's
  // stand-in has lost nothing on its way from the console.
  for (;;) {
    std::unique_lock lock(ticker_mutex);
    // The predicate is never true, so this sleeps one second unless the stop token interrupts it;
    // the stop check then ends the loop.
    if (ticker_wake.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; }) || stop.stop_requested())
      return;
    lock.unlock();
    // Until the relay channel opens, the loop keeps ticking but sends nothing.
    if (!relay_open.load()) continue;
    StreamStats stats;
    stats.received = sender->sent();
    stats.keyframe_requests = video->key_frame_requests();
    // The requested bitrate is reported, not a measured one.
    stats.bitrate_kbps = static_cast<std::uint32_t>(play.kbps);
    const auto message = StreamStatsMessage(stats);
    GBytes* bytes = g_bytes_new(message.data(), message.size());
    gst_webrtc_data_channel_send_data_full(relay.get(), bytes, nullptr);
    g_bytes_unref(bytes);
  }
}

void AgentPeer::Impl::HookFeedback() {
  // Called from Answer once the answer has been applied; webrtcbin's internal rtpbin is found by
  // name.
  GstPtr<GstElement> rtpbin(gst_bin_get_by_name(GST_BIN(pc), "rtpbin"));
  if (!rtpbin) return;
  // Session ids 0 to 3 are tried, and any id without a session is skipped.
  for (guint id = 0; id < 4; id++) {
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin.get(), "get-internal-session", id, &session);
    if (!session) continue;
    bool known = false;
    // A session already hooked is not connected twice; the extra reference from the signal is
    // dropped instead.
    for (const auto& s : sessions) known = known || s.get() == session;
    if (known) {
      g_object_unref(session);
      continue;
    }
    g_signal_connect(session, "on-feedback-rtcp", G_CALLBACK(OnFeedbackRtcp), this);
    // The list owns the session's reference, so the destructor can still disconnect it.
    sessions.emplace_back(session);
  }
}

AgentPeer::AgentPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AgentPeer::~AgentPeer() = default;

std::unique_ptr<AgentPeer> AgentPeer::Create(const PlayRequest& play, sim::MediaSettings& faults,
                                             sim::FrameTimes* frame_times, Say say, std::string* error) {
  static std::once_flag init;
  // GStreamer is initialised once per process, by whichever thread first creates a peer.
  std::call_once(init, [] { gst_init(nullptr, nullptr); });
  auto impl = std::make_unique<Impl>();
  impl->play = play;
  impl->say = std::move(say);
  // A failed Build leaves a partly built Impl, and its destructor undoes whatever was done.
  if (!impl->Build(faults, frame_times, error)) return nullptr;
  return std::unique_ptr<AgentPeer>(new AgentPeer(std::move(impl)));
}

std::string AgentPeer::Offer(std::string* error) {
  Impl& m = *impl_;
  PromisePtr created(gst_promise_new());
  // create-offer replies through the promise, and Await blocks until it does.
  g_signal_emit_by_name(m.pc, "create-offer", nullptr, created.get());
  const GstStructure* reply = Await(created.get(), error);
  GstWebRTCSessionDescription* offer = nullptr;
  if (!reply || !gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr)) {
    // Await may already have given a reason; otherwise the reply had no offer in it.
    if (error->empty()) *error = "no offer";
    return {};
  }
  DescriptionPtr owned(offer);
  PromisePtr set(gst_promise_new());
  g_signal_emit_by_name(m.pc, "set-local-description", offer, set.get());
  // Only a failure that comes with a reason stops here; a reply without one counts as success.
  if (!Await(set.get(), error) && !error->empty()) return {};

  std::unique_lock lock(m.mutex);
  // Waits up to kGatheringLimit for gathering to complete; on timeout it goes on with the
  // candidates collected so far. The lock stays held while they are read below.
  m.changed.wait_for(lock, kGatheringLimit, [&] { return m.gathered; });
  if (m.candidates.empty()) {
    *error = "no local candidate";
    return {};
  }
  // Every candidate goes into the offer, whether or not webrtcbin has
  // already written it into its local description.
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(m.pc, "local-description", &local, nullptr);
  if (!local) {
    *error = "no local description";
    return {};
  }
  DescriptionPtr owned_local(local);
  for (const auto& [mline, candidate] : m.candidates) {
    // Candidates for an m-line the description does not have are skipped.
    if (mline >= gst_sdp_message_medias_len(local->sdp)) continue;
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(local->sdp, mline));
    // The attribute value is the candidate text without its "candidate:" prefix.
    const std::string value = candidate.rfind("candidate:", 0) == 0 ? candidate.substr(10) : candidate;
    bool present = false;
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); i++) {
      const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
      present = present || (std::string(a->key) == "candidate" && a->value && value == a->value);
    }
    // The media belongs to the local-description copy fetched above, so these additions change
    // only the returned text, not webrtcbin's state.
    if (!present) gst_sdp_media_add_attribute(media, "candidate", value.c_str());
  }
  gchar* text = gst_sdp_message_as_text(local->sdp);
  std::string sdp = text ? text : "";
  g_free(text);
  return sdp;
}

bool AgentPeer::Answer(const std::string& sdp, std::string* error) {
  Impl& m = *impl_;
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK || !message) {
    *error = "not SDP";
    return false;
  }
  // The session description takes over the parsed message and frees it with itself.
  DescriptionPtr answer(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message));
  PromisePtr set(gst_promise_new());
  g_signal_emit_by_name(m.pc, "set-remote-description", answer.get(), set.get());
  // As in Offer, only a failure that comes with a reason ends here.
  if (!Await(set.get(), error) && !error->empty()) return false;
  GstWebRTCSignalingState state = GST_WEBRTC_SIGNALING_STATE_CLOSED;
  g_object_get(m.pc, "signaling-state", &state, nullptr);
  // Any signalling state other than stable after the answer is treated as a mismatch.
  if (state != GST_WEBRTC_SIGNALING_STATE_STABLE) {
    *error = "the answer did not match the offer";
    return false;
  }
  m.HookFeedback();
  return true;
}

void AgentPeer::Relay(std::span<const std::uint8_t> message) {
  // Before the channel opens, messages are dropped, not queued.
  if (!impl_->relay_open.load()) return;
  GBytes* bytes = g_bytes_new(message.data(), message.size());
  // The error argument is null, so a failed send is not reported.
  gst_webrtc_data_channel_send_data_full(impl_->relay.get(), bytes, nullptr);
  g_bytes_unref(bytes);
}

}  // namespace agent_sim
