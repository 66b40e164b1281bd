// agent-sim's media end to end: a minimal receiving peer written here on
// webrtcbin (not the launcher's) plays against agent-sim in direct mode over
// its secure WebSocket on loopback. Video RTP must arrive and depayload into
// access units, audio must arrive, the data channels carry messages both
// ways, and a negative acknowledgement or a picture-loss indication sent
// through the receiver's RTP session must be answered.
#include <gtest/gtest.h>

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video-event.h>
#include <gst/webrtc/webrtc.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "line_child.h"
#include "rtp_history.h"
#include "test_env.h"

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// gst_bin_get_by_name returns a new reference, which is dropped at once. The pointer stays usable
// only while the bin holds the element.
GstElement* Named(GstElement* bin, const char* name) {
  GstElement* e = gst_bin_get_by_name(GST_BIN(bin), name);
  if (e) gst_object_unref(e);  // the bin keeps it
  return e;
}

// The first element of a bin made by this factory (names carry a per-process count).
GstElement* ByFactory(GstElement* bin, const std::string& factory) {
  // The iterator's GValue holds a reference only until g_value_reset, so the returned element is
  // borrowed from the bin, as with Named.
  GstElement* found = nullptr;
  GstIterator* it = gst_bin_iterate_elements(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    if (GST_OBJECT_NAME(gst_element_get_factory(e)) == factory) found = e;  // the bin keeps it
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

// The launcher's side of the signalling, as plain as it gets.
class Signalling {
 public:
  // TLS is checked against the certificate agent-sim wrote with --cert-out, so the handshake
  // succeeds only with that process. Then the WebSocket upgrade runs on the TLS stream, and every
  // message is sent as text.
  Signalling(const std::string& port, const std::string& cert) : tls_(ssl::context::tls_client), ws_(io_, tls_) {
    tls_.load_verify_file(cert);
    tls_.set_verify_mode(ssl::verify_peer);
    net::ip::tcp::resolver resolver(io_);
    net::connect(beast::get_lowest_layer(ws_), resolver.resolve("127.0.0.1", port));
    ws_.next_layer().handshake(ssl::stream_base::client);
    ws_.handshake("127.0.0.1", "/");
    ws_.text(true);
  }
  void Send(const json& m) { ws_.write(net::buffer(m.dump())); }
  json Read() {
    beast::flat_buffer b;
    ws_.read(b);
    // With exceptions off, text that is not JSON yields a discarded value, so a bad message fails
    // the field checks instead of throwing.
    return json::parse(beast::buffers_to_string(b.data()), nullptr, false);
  }

 private:
  net::io_context io_;
  ssl::context tls_;
  websocket::stream<beast::ssl_stream<net::ip::tcp::socket>> ws_;
};

// The receiving peer: webrtcbin, a depayloader per track into an app sink,
// and a probe in front of the video jitter buffer that records every video
// sequence number as it arrives (resends included).
class Receiver {
 public:
  // Max-bundle puts all media on one transport, which is why Answer adds every candidate to media
  // 0. The jitter-buffer hook is attached to webrtcbin's inner rtpbin before the pipeline plays,
  // so the very first video packet is probed.
  Receiver() {
    pipeline_ = gst_pipeline_new(nullptr);
    pc_ = gst_element_factory_make("webrtcbin", "pc");
    g_object_set(pc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(pipeline_), pc_);
    g_signal_connect(pc_, "pad-added", G_CALLBACK(OnPad), this);
    g_signal_connect(pc_, "on-data-channel", G_CALLBACK(OnChannel), this);
    g_signal_connect(pc_, "on-ice-candidate", G_CALLBACK(OnCandidate), this);
    g_signal_connect(Named(pc_, "rtpbin"), "new-jitterbuffer", G_CALLBACK(OnJitterBuffer), this);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  // The pipeline is stopped before the channel references are dropped, so no callback can still be
  // using a channel.
  ~Receiver() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    for (auto* c : channels_) g_object_unref(c);
    gst_object_unref(pipeline_);
  }

  // The answer to the agent's offer, with every local candidate in it.
  std::string Answer(const std::string& offer_sdp) {
    // Each webrtcbin step is a promise that is waited for before the next, so the answer is
    // created only after the remote offer is applied.
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(offer_sdp.c_str(), &sdp);
    auto* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(pc_, "set-remote-description", offer, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(offer);
    p = gst_promise_new();
    g_signal_emit_by_name(pc_, "create-answer", nullptr, p);
    gst_promise_wait(p);
    GstWebRTCSessionDescription* answer = nullptr;
    // Without an answer in the reply the function returns an empty string, and Play's check on it
    // then fails.
    gst_structure_get(gst_promise_get_reply(p), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    gst_promise_unref(p);
    if (!answer) return {};
    p = gst_promise_new();
    g_signal_emit_by_name(pc_, "set-local-description", answer, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
    // Gathering must be complete before the candidates are copied, because the answer is sent once
    // with no trickle afterwards.
    WaitFor([&] {
      GstWebRTCICEGatheringState s;
      g_object_get(pc_, "ice-gathering-state", &s, nullptr);
      return s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
    });
    std::lock_guard lock(mutex_);
    // Gathered candidates arrive as "candidate:…", and the text after the first colon is stored as
    // the value of an a=candidate attribute.
    for (const auto& c : candidates_)
      gst_sdp_media_add_attribute(const_cast<GstSDPMedia*>(gst_sdp_message_get_media(answer->sdp, 0)), "candidate",
                                  c.substr(c.find(':') + 1).c_str());
    gchar* text = gst_sdp_message_as_text(answer->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(answer);
    return out;
  }

  template <typename F>
  bool WaitFor(F done, int timeout_ms = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  std::vector<Bytes> Frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::size_t AudioFrames() { return audio_frames_.load(); }
  std::map<std::uint16_t, int> Arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }
  std::uint32_t VideoSsrc() { return video_ssrc_.load(); }
  std::vector<Bytes> Relayed() {
    std::lock_guard lock(mutex_);
    return relayed_;
  }
  // Sends on the first channel with this label that is open; it returns false if none is open yet,
  // so callers can assert on it.
  bool Send(const char* label, const Bytes& message) {
    std::lock_guard lock(mutex_);
    for (auto* c : channels_) {
      gchar* name = nullptr;
      GstWebRTCDataChannelState state;
      g_object_get(c, "label", &name, "ready-state", &state, nullptr);
      const bool match = std::string(name) == label && state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
      g_free(name);
      if (!match) continue;
      GBytes* b = g_bytes_new(message.data(), message.size());
      gst_webrtc_data_channel_send_data(c, b);
      g_bytes_unref(b);
      return true;
    }
    return false;
  }
  // The receiver's RTP session turns these into a generic NACK or a
  // picture-loss indication.
  void Nack(std::uint16_t seq) {
    PushUpstream(gst_event_new_custom(
        GST_EVENT_CUSTOM_UPSTREAM, gst_structure_new("GstRTPRetransmissionRequest", "seqnum", G_TYPE_UINT, seq, "ssrc",
                                                     G_TYPE_UINT, video_ssrc_.load(),
                                                     // ms the session may take: past it the NACK is dropped
                                                     "deadline", G_TYPE_UINT, 5000u, nullptr)));
  }
  void RequestKeyFrame() {
    // Without all headers: a picture-loss indication, not a full intra request.
    GstEvent* event = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, FALSE, 0);
    gst_structure_set(gst_event_writable_structure(event), "ssrc", G_TYPE_UINT, video_ssrc_.load(), "payload",
                      G_TYPE_UINT, 96u, nullptr);
    PushUpstream(event);
  }

 private:
  // Straight into the RTP session's receiving side, as a jitter buffer or a
  // depayloader downstream of it would ask.
  void PushUpstream(GstEvent* event) {
    // Sending on the session's recv_rtp_src pad makes the event travel upstream into the session
    // itself. If the session or pad is missing, the event is released rather than leaked.
    GstElement* session = ByFactory(Named(pc_, "rtpbin"), "rtpsession");
    GstPad* pad = session ? gst_element_get_static_pad(session, "recv_rtp_src") : nullptr;
    if (!pad) return gst_event_unref(event);
    gst_pad_send_event(pad, event);
    gst_object_unref(pad);
  }

  static void OnPad(GstElement*, GstPad* pad, Receiver* self) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    // A pad can be added before caps are negotiated, so the caps query is the fallback that still
    // gives media and encoding-name.
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    const std::string media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
    const std::string codec = gst_structure_get_string(gst_caps_get_structure(caps, 0), "encoding-name");
    gst_caps_unref(caps);
    const bool video = media == "video";
    GstElement* depay =
        gst_element_factory_make(video ? (codec == "H265" ? "rtph265depay" : "rtph264depay") : "rtpopusdepay", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    // With sync off, samples reach the callbacks as soon as they are decoded, not at their
    // presentation time, so the counts grow as fast as data arrives.
    g_object_set(sink, "sync", FALSE, nullptr);
    if (video) {
      const std::string format = codec == "H265" ? "video/x-h265" : "video/x-h264";
      // Byte-stream with au alignment makes the depayloader output whole Annex B access units,
      // which is what NalTypes and the start-code check read.
      GstCaps* au = gst_caps_from_string((format + ",stream-format=byte-stream,alignment=au").c_str());
      g_object_set(sink, "caps", au, nullptr);
      gst_caps_unref(au);
    }
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = video ? OnVideo : OnAudio;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, self, nullptr);
    gst_bin_add_many(GST_BIN(self->pipeline_), depay, sink, nullptr);
    gst_element_link(depay, sink);
    // Both new elements are brought to the pipeline's state before the webrtcbin pad is linked, so
    // data never reaches a stopped element.
    gst_element_sync_state_with_parent(depay);
    gst_element_sync_state_with_parent(sink);
    GstPad* in = gst_element_get_static_pad(depay, "sink");
    gst_pad_link(pad, in);
    gst_object_unref(in);
  }

  static GstFlowReturn OnVideo(GstAppSink* sink, gpointer user) {
    auto* self = static_cast<Receiver*>(user);
    GstSample* s = gst_app_sink_pull_sample(sink);
    GstMapInfo map;
    if (gst_buffer_map(gst_sample_get_buffer(s), &map, GST_MAP_READ)) {
      std::lock_guard lock(self->mutex_);
      // At most 2000 access units are kept, which bounds memory over a long run; later frames are
      // dropped but still counted as OK.
      if (self->frames_.size() < 2000) self->frames_.emplace_back(map.data, map.data + map.size);
      gst_buffer_unmap(gst_sample_get_buffer(s), &map);
    }
    gst_sample_unref(s);
    return GST_FLOW_OK;
  }
  static GstFlowReturn OnAudio(GstAppSink* sink, gpointer user) {
    gst_sample_unref(gst_app_sink_pull_sample(sink));
    static_cast<Receiver*>(user)->audio_frames_++;
    return GST_FLOW_OK;
  }

  // Each new jitter buffer gets a probe on its input, where packets arrive before reordering or
  // de-duplication, so a resent packet is counted again.
  static void OnJitterBuffer(GstElement*, GstElement* jitter, guint, guint, Receiver* self) {
    GstPad* sink = gst_element_get_static_pad(jitter, "sink");
    gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, OnRtp, self, nullptr);
    gst_object_unref(sink);  // the jitter buffer keeps it
  }
  static GstPadProbeReturn OnRtp(GstPad*, GstPadProbeInfo* info, gpointer user) {
    auto* self = static_cast<Receiver*>(user);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), GST_MAP_READ, &rtp)) return GST_PAD_PROBE_OK;
    // Payload type 96 is taken as video, and only video packets update the SSRC and the
    // per-sequence arrival count. A count above one would show a duplicate.
    const bool video = gst_rtp_buffer_get_payload_type(&rtp) == 96;
    const std::uint32_t ssrc = gst_rtp_buffer_get_ssrc(&rtp);
    const std::uint16_t seq = gst_rtp_buffer_get_seq(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    if (!video) return GST_PAD_PROBE_OK;
    std::lock_guard lock(self->mutex_);
    self->video_ssrc_.store(ssrc);
    self->arrivals_[seq]++;
    return GST_PAD_PROBE_OK;
  }

  static void OnChannel(GstElement*, GstWebRTCDataChannel* channel, Receiver* self) {
    g_signal_connect(channel, "on-message-data", G_CALLBACK(OnMessage), self);
    std::lock_guard lock(self->mutex_);
    // webrtcbin owns the channel, so an extra reference keeps it alive in channels_ until the
    // destructor drops it.
    self->channels_.push_back(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)));
  }
  static void OnMessage(GstWebRTCDataChannel*, GBytes* data, Receiver* self) {
    gsize size = 0;
    const auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(data, &size));
    std::lock_guard lock(self->mutex_);
    self->relayed_.emplace_back(p, p + size);
  }
  // Candidates are stored as they are gathered and read only once gathering completes, under the
  // same mutex.
  static void OnCandidate(GstElement*, guint, gchar* candidate, Receiver* self) {
    std::lock_guard lock(self->mutex_);
    self->candidates_.push_back(candidate);
  }

  GstElement* pipeline_ = nullptr;
  GstElement* pc_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> candidates_;
  std::vector<GstWebRTCDataChannel*> channels_;
  std::vector<Bytes> frames_;
  std::vector<Bytes> relayed_;
  std::map<std::uint16_t, int> arrivals_;
  std::atomic<std::size_t> audio_frames_{0};
  std::atomic<std::uint32_t> video_ssrc_{0};
};

// The NAL unit types of one Annex B access unit.
std::vector<int> NalTypes(const Bytes& au, bool hevc = false) {
  // Scans for the three-byte start code 00 00 01, which also matches inside a four-byte 00 00 00
  // 01. The byte after it gives the type: its low five bits for H.264, and bits 1 to 6 for HEVC
  // (0x40 gives 32).
  std::vector<int> types;
  for (std::size_t i = 0; i + 3 < au.size(); i++)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1)
      types.push_back(hevc ? (au[i + 3] >> 1) & 0x3f : au[i + 3] & 0x1f);
  return types;
}
// Type 5 is an H.264 IDR slice; this check reads H.264 only.
bool HasKeyFrame(const Bytes& au) {
  const auto t = NalTypes(au);
  return std::find(t.begin(), t.end(), 5) != t.end();
}

class AgentMediaTest : public ::testing::Test {
 protected:
  // GStreamer is initialised once for every test in the suite.
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  void StartAgent(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--token", "t", "--cert-out", cert_};
    args.insert(args.end(), extra.begin(), extra.end());
    // The agent binary comes from the build through CORVANE_TEST_AGENT_SIM, using the token "t"
    // that Play also sends.
    agent_.emplace(CORVANE_TEST_AGENT_SIM, args);
    const auto ready = agent_->wait_line("agent-sim: listening on wss://127.0.0.1:", 10000);
    ASSERT_TRUE(ready);
    // Takes what follows the last colon minus the line's final character. In a line ending
    // "…:4433" plus one more character, that gives "4433".
    port_ = ready->substr(ready->rfind(':') + 1, ready->size() - ready->rfind(':') - 2);
  }

  // Connects, plays, and answers the offer with a new receiver.
  void Play(const std::string& codec) {
    // The old receiver is destroyed before the new one is built, so two pipelines never run at
    // once.
    receiver_.reset();  // the previous one first: one pipeline at a time
    receiver_.emplace();
    signalling_.emplace(port_, cert_);
    signalling_->Send(
        {{"type", "play"}, {"token", "t"}, {"resolution", 360}, {"fps", 30}, {"kbps", 1500}, {"codec", codec}});
    // The agent must accept the play request before it sends its offer; reading these in any other
    // order would fail.
    ASSERT_EQ(signalling_->Read()["type"], "accepted");
    const json offer = signalling_->Read();
    ASSERT_EQ(offer["type"], "offer");
    const std::string sdp = offer["sdp"];
    offer_ = sdp;
    const std::string answer = receiver_->Answer(sdp);
    ASSERT_FALSE(answer.empty());
    signalling_->Send({{"type", "answer"}, {"sdp", answer}});
    // Waiting for the agent to log that it applied the answer makes sure media setup has really
    // begun before the test starts polling.
    ASSERT_TRUE(agent_->wait_line("agent-sim: media answer applied", 10000));
  }
  void TearDown() override {
    // A stop is sent whenever signalling exists, and the agent's "got stop" line is awaited. On
    // failure the agent's whole output is printed to help diagnosis.
    if (signalling_) signalling_->Send({{"type", "stop"}});
    if (!agent_) return;
    EXPECT_TRUE(agent_->wait_line("agent-sim: got stop", 10000));
    if (HasFailure())
      for (const auto& line : agent_->lines()) std::printf("%s\n", line.c_str());
    signalling_.reset();
  }

  test_env::TempDir dir_;
  std::string cert_ = dir_ / "agent.pem";
  std::optional<Receiver> receiver_;
  std::optional<testing_support::LineChild> agent_;
  std::string port_;
  std::optional<Signalling> signalling_;
  std::string offer_;
};

TEST_F(AgentMediaTest, StreamsVideoAudioAndBothChannels) {
  const std::string times = dir_ / "frame-times.txt";
  ASSERT_NO_FATAL_FAILURE(StartAgent({"--frame-times", times}));
  ASSERT_NO_FATAL_FAILURE(Play("h264"));
  // No trickle: the offer carries its candidates; resends are the originals.
  EXPECT_NE(offer_.find("a=candidate:"), std::string::npos);
  // NACK feedback in the offer, with no rtx payload, means resends reuse the original packets, as
  // the existing comment notes.
  EXPECT_NE(offer_.find("a=rtcp-fb:96 nack"), std::string::npos);
  EXPECT_EQ(offer_.find("rtx/"), std::string::npos);

  ASSERT_TRUE(receiver_->WaitFor([&] { return receiver_->Frames().size() >= 30 && receiver_->AudioFrames() >= 20; }));
  const auto frames = receiver_->Frames();
  // The parameter sets travel in band before the first key frame.
  const auto first = NalTypes(frames.front());
  ASSERT_GE(first.size(), 3u);
  // The first access unit must end with type 7, 8, 5: the sequence and picture parameter sets
  // followed by an IDR slice.
  EXPECT_EQ((std::vector<int>(first.end() - 3, first.end())), (std::vector<int>{7, 8, 5}));
  for (const auto& f : frames) ASSERT_EQ(Bytes(f.begin(), f.begin() + 4), (Bytes{0, 0, 0, 1}));
  // The video arrives under the SSRC the offer declared.
  EXPECT_NE(offer_.find("a=ssrc:" + std::to_string(receiver_->VideoSsrc()) + " "), std::string::npos);
  // Each picture's send time, by picture number, for glass-to-glass figures.
  std::ifstream sent(times);
  std::string hash;
  unsigned long long ns = 0;
  unsigned index = 0;
  // The frame-times file holds whitespace-separated triples; the third field of the first two
  // triples must be picture numbers 0 and 1.
  ASSERT_TRUE(sent >> hash >> ns >> index);
  EXPECT_EQ(index, 0u);
  EXPECT_TRUE(sent >> hash >> ns >> index && index == 1u);

  // The agent reports streaming as soon as its relay channel opens, and
  // relays what standard input asks for.
  ASSERT_TRUE(receiver_->WaitFor([&] { return !receiver_->Relayed().empty(); }));
  // This exact first relayed message is the agent's report that it is streaming.
  EXPECT_EQ(receiver_->Relayed().front(), (Bytes{140, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  agent_->send_line("stats 9700 300 20000");
  ASSERT_TRUE(receiver_->WaitFor([&] {
    for (const auto& m : receiver_->Relayed())
      if (m.size() == 42 && m[0] == 151 && m[2] == 0xe4 && m[3] == 0x25 && m[10] == 0x2c && m[11] == 0x01) return true;
    return false;
  }));

  // The agent logs the first byte in decimal and the rest in hex, so {42, 0, 1, 2, 0xfe} must
  // appear as "42 0102fe".
  ASSERT_TRUE(receiver_->Send("input", {42, 0, 1, 2, 0xfe}));
  EXPECT_TRUE(agent_->wait_line("agent-sim: got input 42 0102fe", 10000));
  ASSERT_TRUE(receiver_->Send("relay", {43, 0, 4, 0, 0, 0, '1', '2', '3', '4'}));
  EXPECT_TRUE(agent_->wait_line("agent-sim: got relay 43 0400000031323334", 10000));
}

TEST_F(AgentMediaTest, StreamsHevcWhenThePlayAsksForIt) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(Play("hevc"));
  EXPECT_NE(offer_.find("H265/90000"), std::string::npos);
  ASSERT_TRUE(receiver_->WaitFor([&] { return receiver_->Frames().size() >= 5; }));
  // Video, sequence and picture parameter sets, then the IDR_N_LP slice.
  const auto first = NalTypes(receiver_->Frames().front(), true);
  ASSERT_GE(first.size(), 4u);
  // HEVC types 32, 33 and 34 are the parameter sets, and 20 is the IDR_N_LP slice; NalTypes is
  // called with hevc set.
  EXPECT_EQ((std::vector<int>(first.end() - 4, first.end())), (std::vector<int>{32, 33, 34, 20}));
}

TEST_F(AgentMediaTest, ANewPlayAfterAStopGetsANewPeer) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(Play("h264"));
  ASSERT_TRUE(receiver_->WaitFor([&] { return receiver_->Frames().size() >= 5; }));
  // The stop goes over the same signalling link, and the second Play opens a new link and a new
  // receiver on the same agent.
  signalling_->Send({{"type", "stop"}});
  ASSERT_TRUE(agent_->wait_line("agent-sim: got stop", 10000));
  ASSERT_NO_FATAL_FAILURE(Play("h264"));
  EXPECT_TRUE(receiver_->WaitFor([&] { return receiver_->Frames().size() >= 5; }));
}

TEST_F(AgentMediaTest, ResendsLostPacketsOnNack) {
  // Delayed, so resends and first sends share the path's wait.
  ASSERT_NO_FATAL_FAILURE(StartAgent({"--fault", "media-loss=10", "--fault", "media-delay-ms=20"}));
  ASSERT_NO_FATAL_FAILURE(Play("h264"));
  ASSERT_TRUE(receiver_->WaitFor([&] { return receiver_->Arrivals().size() >= 50; }));
  // A packet the injected loss took (SRTP would refuse a second copy of one
  // that arrived), asked for again.
  const auto arrived = receiver_->Arrivals();
  // The first gap above the lowest sequence number that arrived is a packet that never came.
  // Wrap-around ordering is not handled, which is acceptable this early in the stream.
  std::uint16_t lost = arrived.begin()->first;
  while (arrived.count(lost)) lost++;
  receiver_->Nack(lost);
  const auto resent = agent_->wait_line("agent-sim: resent", 10000);
  ASSERT_TRUE(resent);
  EXPECT_NE(resent->find(" " + std::to_string(lost)), std::string::npos) << *resent;
  // Exactly one arrival proves the resend came through, and that the original had really been
  // lost.
  EXPECT_TRUE(receiver_->WaitFor([&] { return receiver_->Arrivals()[lost] == 1; }));
}

TEST_F(AgentMediaTest, AnswersPictureLossWithAKeyFrame) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(Play("h264"));
  ASSERT_TRUE(receiver_->WaitFor([&] { return receiver_->Frames().size() >= 10; }));
  const std::size_t before = receiver_->Frames().size();
  receiver_->RequestKeyFrame();
  ASSERT_TRUE(agent_->wait_line("agent-sim: picture loss, key frame next", 10000));
  EXPECT_TRUE(receiver_->WaitFor([&] {
    const auto frames = receiver_->Frames();
    // Only frames after the request count, so a key frame that was already buffered cannot satisfy
    // the check.
    return std::any_of(frames.begin() + static_cast<std::ptrdiff_t>(before), frames.end(), HasKeyFrame);
  }));
}

}  // namespace

namespace {

// Each generic NACK pair is a 16-bit PID and a 16-bit BLP, where bit i asks for PID+1+i. For
// example, 00 0a 80 01 gives PID 10, bit 0 adds 11 and bit 15 adds 26. The two bytes after the
// second pair are not a whole pair and are ignored.
TEST(AgentRtpHistoryTest, NackedSequencesFollowEachPairsBitMask) {
  const struct {
    const char* name;
    Bytes fci;
    std::vector<std::uint16_t> want;
  } cases[] = {
      {"PID alone", {0x01, 0x00, 0x00, 0x00}, {256}},
      {"lowest and highest BLP bits", {0x00, 0x0a, 0x80, 0x01}, {10, 11, 26}},
      {"across the wrap", {0xff, 0xff, 0x00, 0x03}, {65535, 0, 1}},
      {"two pairs, partial third ignored", {0x00, 0x01, 0x00, 0x00, 0x00, 0x20, 0x00, 0x02, 0x00, 0x30}, {1, 32, 34}},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_sim::NackedSequences(c.fci), c.want) << c.name;
}

TEST(AgentRtpHistoryTest, FindsOnlyTheNumberStillHeld) {
  // Builds a 20-byte packet with version bits 0x80 and the sequence number big-endian in bytes
  // 2–3, which is all Find needs.
  const auto packet = [](std::uint16_t seq) {
    Bytes p(20, 0);
    p[0] = 0x80;
    p[2] = static_cast<std::uint8_t>(seq >> 8);
    p[3] = static_cast<std::uint8_t>(seq);
    return p;
  };
  // The history holds four packets. The test expects 65534 to be overwritten after 65535, 0, 1 and
  // 2 are added, and 6 to be absent even though the test treats it as sharing 2's slot.
  agent_sim::RtpHistory history(4);
  for (std::uint16_t seq : {65534, 65535, 0, 1, 2}) history.Add(packet(seq));
  EXPECT_EQ(history.Find(65534), nullptr);  // overwritten by 2
  ASSERT_NE(history.Find(65535), nullptr);
  EXPECT_EQ(*history.Find(65535), packet(65535));
  EXPECT_NE(history.Find(2), nullptr);
  EXPECT_EQ(history.Find(6), nullptr);  // same slot as 2, never sent
}

}  // namespace
