// Cloud play's media side against a WebRTC sender built here on webrtcbin:
// picture, sound, data channels both ways, keyframe requests and repaired
// loss; and the pieces it is made of.
#include <gtest/gtest.h>
#include <opus.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "cloud_audio.h"
#include "cloud_media.h"
#include "cloud_relay.h"
#include "fake_signal_socket.h"
#include "ostrel/media_messages.h"
#include "ostrel/wire.h"
#include "sdp_candidates.h"
#include "webrtc_sender.h"

namespace {

using corvane::CloudMedia;
using corvane::CloudMediaConfig;
using corvane::EngineMessage;
using services_test::WebRtcSender;
using Bytes = std::vector<std::uint8_t>;

// What the media side hands the bridge.
class Collected {
 public:
  // Both callbacks append under the one mutex and wake every waiter, so WaitFor sees each message
  // or state as soon as the media side hands it over, whichever thread that is.
  corvane::CloudMediaSink Sink() {
    return {[this](EngineMessage m) {
              std::lock_guard lock(mutex_);
              messages_.push_back(std::move(m));
              changed_.notify_all();
            },
            [this](int state) {
              std::lock_guard lock(mutex_);
              states_.push_back(state);
              changed_.notify_all();
            }};
  }
  // Waits until `done` holds over the messages (true) or 20 s pass.
  template <typename Done>
  bool WaitFor(Done done) {
    // wait_for with a predicate checks `done` once before sleeping and again on each notify, and
    // gives back false only if 20 s pass with `done` still false.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return done(messages_, states_); });
  }
  std::vector<EngineMessage> Messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  static std::size_t Count(const std::vector<EngineMessage>& ms, std::uint16_t type) {
    std::size_t n = 0;
    // Adding the comparison counts each match as 1 and every other message as 0.
    for (const auto& m : ms) n += m.type == type;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EngineMessage> messages_;
  std::vector<int> states_;
};

// A framed engine message as the launcher sends it: u32 length, u16 type,
// payload.
Bytes Frame(std::uint16_t type, const Bytes& payload) {
  // The length covers the two type bytes as well as the payload, all little-endian: type 42 with
  // {1, 2, 3} gives length 5 and the bytes {5, 0, 0, 0, 42, 0, 1, 2, 3}.
  const auto length = static_cast<std::uint32_t>(2 + payload.size());
  Bytes f = {static_cast<std::uint8_t>(length),       static_cast<std::uint8_t>(length >> 8),
             static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24),
             static_cast<std::uint8_t>(type),         static_cast<std::uint8_t>(type >> 8)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// How many of the access units an H.264 decoder turns into pictures.
int DecodedPictures(const std::vector<EngineMessage>& messages, bool hevc = false) {
  const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  // -1 keeps a decoder that would not open apart from a count of zero pictures.
  if (avcodec_open2(context, codec, nullptr) < 0) return -1;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int pictures = 0;
  for (const auto& m : messages) {
    if (m.type != 141) continue;
    const auto f = ostrel::read_video_frame(m.payload);
    // Empty units are skipped so they never reach the decoder.
    if (!f || f->bytes.empty()) continue;
    Bytes unit(f->bytes.begin(), f->bytes.end());
    packet->data = unit.data();
    packet->size = static_cast<int>(unit.size());
    if (avcodec_send_packet(context, packet) < 0) continue;
    while (avcodec_receive_frame(context, frame) == 0) ++pictures;
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return pictures;
}

// Connects a CloudMedia to a WebRtcSender without signalling: Begin installs the sink before the
// offer is taken, the answer goes back to the sender, and only then does the sender start its
// video.
struct Connected {
  Collected got;
  std::shared_ptr<CloudMedia> media = std::make_shared<CloudMedia>(CloudMediaConfig{});
  WebRtcSender sender;

  explicit Connected(int drop_every = 0, bool hevc = false) : sender(drop_every, hevc) {
    media->Begin(got.Sink(), hevc);
    EXPECT_TRUE(sender.ok());
    const std::string offer = sender.Offer();
    EXPECT_NE(offer.find("m=video"), std::string::npos);
    const corvane::OfferResult answer = media->Offer(offer);
    EXPECT_TRUE(answer.ok) << answer.error;
    // Signalling has no trickle: the answer holds the candidates.
    EXPECT_NE(answer.answer_sdp.find("a=candidate:"), std::string::npos);
    EXPECT_TRUE(sender.Answer(answer.answer_sdp));
    sender.StartVideo();
  }
};

TEST(CloudMedia, PictureSoundAndMessagesFlowBothWays) {
  Connected c;
  // Besides enough pictures and sound, the sink must have reported state 2 at least once.
  ASSERT_TRUE(c.got.WaitFor([](const auto& ms, const auto& states) {
    return Collected::Count(ms, 141) >= 45 && Collected::Count(ms, 143) >= 20 &&
           std::find(states.begin(), states.end(), 2) != states.end();
  }));

  // The agent's relayed messages arrive as engine messages; a message too
  // short for its type does not.
  ASSERT_TRUE(c.sender.SendOn("relay", {0x01}));
  // Type 150 as two little-endian bytes, then the payload {7, 8}; the single byte sent before it
  // is too short to hold a type.
  ASSERT_TRUE(c.sender.SendOn("relay", {150, 0, 7, 8}));
  // Only the type reaches "input" here, so this becomes a type 150 message with an empty payload.
  ASSERT_TRUE(c.sender.SendOn("input", {0x96, 0x00}));
  // The console's statistics (1 % lost) merge with ours (none lost here).
  Bytes stats = {151, 0, 99, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x27, 0, 0, 0xee};
  ASSERT_TRUE(c.sender.SendOn("relay", stats));
  ASSERT_TRUE(c.got.WaitFor(
      [](const auto& ms, const auto&) { return Collected::Count(ms, 150) >= 2 && Collected::Count(ms, 151) >= 1; }));

  // Controller reports go on "input", the PIN on "relay"; a keyframe
  // request becomes a picture-loss indication for the video.
  c.media->Send(42, Frame(42, {1, 2, 3}));
  c.media->Send(43, Frame(43, {9}));
  c.media->Send(44, Frame(44, {}));
  // Polls for up to 200 × 25 ms = 5 s, until both channels have a message and the sender has
  // counted a picture-loss indication.
  for (int i = 0; i < 200 && (c.sender.Received("input").empty() || c.sender.Received("relay").empty() ||
                              c.sender.pictures_lost() == 0);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(c.sender.Received("input"), (std::vector<Bytes>{{42, 0, 1, 2, 3}}));
  EXPECT_EQ(c.sender.Received("relay"), (std::vector<Bytes>{{43, 0, 9}}));
  EXPECT_GE(c.sender.pictures_lost(), 1);

  // The messages are read after Close, so the checks below see the whole run.
  c.media->Close();
  const auto ms = c.got.Messages();
  std::vector<EngineMessage> relayed;
  for (const auto& m : ms)
    if (m.type == 150) relayed.push_back(m);
  for (const auto& m : ms) {
    if (m.type != 151) continue;
    ostrel::PayloadReader r(m.payload);
    // The merged statistics are read field by field in order: 9900 and 100 in the two u64s, at
    // least 10000 in the u32.
    EXPECT_EQ(r.u64(), 9900u);
    EXPECT_EQ(r.u64(), 100u);
    EXPECT_GE(r.u32(), 10000u);
    EXPECT_EQ(m.payload.back(), 0xee);
  }
  // The two channels are separate streams: no order between them.
  ASSERT_EQ(relayed.size(), 2u);
  std::vector<Bytes> payloads = {relayed[0].payload, relayed[1].payload};
  // Sorting puts the empty payload from "input" before {7, 8} from "relay", whichever arrived
  // first.
  std::sort(payloads.begin(), payloads.end());
  EXPECT_EQ(payloads, (std::vector<Bytes>{{}, {7, 8}}));

  // Sound: the format once, before any samples, then whole stereo frames.
  std::size_t first_samples = ms.size();
  for (std::size_t i = 0; i < ms.size(); ++i)
    if (ms[i].type == 143) first_samples = std::min(first_samples, i);
  EXPECT_EQ(Collected::Count(ms, 142), 1u);
  for (std::size_t i = 0; i < ms.size(); ++i) {
    if (ms[i].type == 142) {
      EXPECT_LT(i, first_samples);
      // Two little-endian u32 values, 2 and 48000 (0xbb80).
      EXPECT_EQ(ms[i].payload, (Bytes{2, 0, 0, 0, 0x80, 0xbb, 0, 0}));
    }
    if (ms[i].type == 143) {
      // Each stereo frame of 16-bit samples is 4 bytes, so a whole number of frames means a size
      // divisible by 4.
      EXPECT_EQ(ms[i].payload.size() % 4, 0u);
    }
  }
  // Picture: access units with start codes, nothing lost, that decode.
  for (const auto& m : ms) {
    if (m.type != 141) continue;
    const auto f = ostrel::read_video_frame(m.payload);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->frames_lost, 0);
    EXPECT_FALSE(f->recovered);
    ASSERT_GE(f->bytes.size(), 4u);
    // Each unit must open with a 3-byte (00 00 01) or 4-byte (00 00 00 01) start code.
    EXPECT_TRUE(f->bytes[0] == 0 && f->bytes[1] == 0 && (f->bytes[2] == 1 || (f->bytes[2] == 0 && f->bytes[3] == 1)));
  }
  // At least 40 of the 45 or more collected units must decode to pictures.
  EXPECT_GE(DecodedPictures(ms), 40);
  EXPECT_EQ(c.media->counters().lost.load(), 0u);
}

TEST(CloudMedia, LossOnTheSendersSideIsRepairedByNegativeAcknowledgements) {
  // The sender drops every 20th video packet, so the receiver has to ask for them again and take
  // the resent ones.
  Connected c(/*drop_every=*/20);
  ASSERT_TRUE(c.got.WaitFor([&](const auto& ms, const auto&) {
    // Waits both for pictures and for at least five repairs that the media side counted itself.
    return Collected::Count(ms, 141) >= 90 && c.media->counters().recovered.load() >= 5;
  })) << "dropped "
      << c.sender.dropped() << ", asked for " << c.sender.nacked() << ", resent " << c.sender.resent();
  c.media->Close();
  EXPECT_GT(c.sender.resent(), 0);
  // Up to two losses are tolerated when a resend arrives too late.
  EXPECT_LE(c.media->counters().lost.load(), 2u);
  EXPECT_GE(DecodedPictures(c.got.Messages()), 80);
}

TEST(CloudMedia, HevcPictureArrivesWhenThePlayAskedForIt) {
  // The hevc flag reaches both ends: the sender encodes H.265 and Begin is told the play asked for
  // it.
  Connected c(/*drop_every=*/0, /*hevc=*/true);
  ASSERT_TRUE(c.got.WaitFor([](const auto& ms, const auto&) { return Collected::Count(ms, 141) >= 30; }));
  c.media->Close();
  EXPECT_GE(DecodedPictures(c.got.Messages(), /*hevc=*/true), 25);
}

TEST(CloudMedia, AnOfferThatDoesNotSetUpIsRefusedWithItsReason) {
  // A string that is no SDP at all, a session with no media section, and one with a bare video
  // line: each must be refused with a reason.
  for (const char* offer : {"not an offer at all", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n",
                            "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"}) {
    Collected got;
    CloudMedia media{CloudMediaConfig{}};
    media.Begin(got.Sink(), false);
    const corvane::OfferResult r = media.Offer(offer);
    EXPECT_FALSE(r.ok) << offer;
    EXPECT_FALSE(r.error.empty()) << offer;
    media.Close();
  }
}

TEST(CloudMedia, HomeLinkEndsABadOfferAsHomeBadOffer) {
  services_test::FakeSockets sockets;
  corvane::HomeLinkSeams seams;
  seams.sockets = sockets.factory();
  CloudMedia::Install(std::make_shared<CloudMedia>(CloudMediaConfig{}), seams);
  corvane::HomeLink link(std::move(seams));
  corvane::HomeRequest request;
  request.direct_address = "wss://agent.test/home";
  link.Start(request);
  // With the fake sockets no agent replies, so the only offer is this one-line SDP, which the
  // installed media side refuses.
  link.OnOffer("v=0\r\n");
  std::string code;
  // A zero timeout drains what is already queued and stops at the first empty Take.
  while (auto m = link.Take(std::chrono::milliseconds(0))) {
    if (m->type != 140) continue;
    ostrel::PayloadReader r(m->payload);
    // State 3 is the one checked; the byte after it is skipped, then the text and the code are
    // read as strings.
    if (r.u8() != 3) continue;
    r.u8();
    const std::string text = r.string();
    code = r.string();
    // rfind at position 0 tests that the text starts with this prefix.
    EXPECT_EQ(text.rfind("Bad answer from CORVANE: ", 0), 0u) << text;
  }
  EXPECT_EQ(code, "home_bad_offer");
}

TEST(CloudMedia, OnlyTheFirstRelayedEndReachesTheMainLoop) {
  services_test::FakeSockets sockets;
  corvane::HomeLinkSeams seams;
  seams.sockets = sockets.factory();
  int starts = 0, closes = 0;
  seams.start = [&](corvane::HomeLink&, const corvane::HomeRequest&) { ++starts; };
  seams.close = [&] { ++closes; };
  corvane::HomeLink link(std::move(seams));
  corvane::HomeRequest request;
  request.direct_address = "wss://agent.test/home";
  link.Start(request);
  // Two ended states (first byte 3) and a type 150; only the first ended state, and the 150,
  // should come out of Take.
  link.Relay(EngineMessage(140, {3, 0}));
  link.Relay(EngineMessage(140, {3, 1}));
  link.Relay(EngineMessage(150, {}));
  std::vector<std::uint16_t> types;
  while (auto m = link.Take(std::chrono::milliseconds(0)))
    if (m->type != 140 || m->payload[0] == 3) types.push_back(m->type);
  EXPECT_EQ(types, (std::vector<std::uint16_t>{140, 150}));
  link.Stop();
  // The start and close seams run once each, for Start and Stop.
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(closes, 1);
}

TEST(CloudRelay, DataChannelMessagesAndFramesConvert) {
  EXPECT_FALSE(corvane::RelayedMessage(Bytes{}));
  // A single byte is too short for the u16 type, so it yields nothing.
  EXPECT_FALSE(corvane::RelayedMessage(Bytes{0x8c}));
  const auto m = corvane::RelayedMessage(Bytes{0x8c, 0x00, 3, 1});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, 140);
  EXPECT_EQ(m->payload, (Bytes{3, 1}));
  EXPECT_TRUE(corvane::IsEndedState(*m));
  EXPECT_FALSE(corvane::IsEndedState(EngineMessage(140, {1, 0})));
  EXPECT_FALSE(corvane::IsEndedState(EngineMessage(141, {3})));

  // The length says 2 but only one byte follows it, so the frame is rejected.
  EXPECT_FALSE(corvane::ChannelMessage(Bytes{2, 0, 0, 0, 42}));
  // The u32 length is dropped and the type stays little-endian: 0x012a becomes 2a 01, then the
  // payload.
  EXPECT_EQ(*corvane::ChannelMessage(Frame(0x012a, {5, 6})), (Bytes{0x2a, 0x01, 5, 6}));
  // An RTCP picture-loss indication: 0x81 (version 2, format 1), packet type 206, length 2 (three
  // 32-bit words after the first), sender SSRC 1, then the SSRC of the video.
  EXPECT_EQ(corvane::PictureLossIndication(0x11223344), (Bytes{0x81, 206, 0, 2, 0, 0, 0, 1, 0x11, 0x22, 0x33, 0x44}));
}

TEST(CloudAudio, DecodesOpusIntoTheFormatOnceThenSamples) {
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
  ASSERT_EQ(error, OPUS_OK);
  // 960 stereo frames at 48 kHz is one 20 ms Opus frame.
  std::vector<opus_int16> pcm(960 * 2, 1000);
  Bytes packet(1500);
  const int n = opus_encode(encoder, pcm.data(), 960, packet.data(), static_cast<opus_int32>(packet.size()));
  opus_encoder_destroy(encoder);
  ASSERT_GT(n, 0);
  packet.resize(static_cast<std::size_t>(n));

  std::vector<EngineMessage> out;
  corvane::CloudAudio audio([&](EngineMessage m) { out.push_back(std::move(m)); });
  audio.Decode(packet);
  audio.Decode(Bytes{0xff, 0xff, 0xff});  // not Opus: dropped
  audio.Decode(packet);
  // The bad packet adds nothing: the format, then one block of samples per good packet.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].type, 142);
  EXPECT_EQ(out[1].type, 143);
  // 960 frames × 2 channels × 2 bytes = 3840.
  EXPECT_EQ(out[1].payload.size(), 960u * 4);
  EXPECT_EQ(out[2].type, 143);
}

TEST(SdpCandidates, MissingCandidatesJoinTheirMediaSection) {
  const std::string sdp =
      "v=0\r\ns=-\r\nm=audio 9 X 111\r\na=candidate:1 1 UDP 5 10.0.0.1 5000 typ host\r\n"
      "m=video 9 X 96\r\na=mid:1\r\n";
  // Indices count m-sections from 0: candidate 1 is already there and is not added twice, 2 keeps
  // its "a=" prefix once, 3 goes to the end of the video section, and index 7 has no section, so
  // it is dropped.
  const std::string out = corvane::AddMissingCandidates(sdp, {{0, "candidate:1 1 UDP 5 10.0.0.1 5000 typ host"},
                                                              {0, "a=candidate:2 1 UDP 4 10.0.0.2 5001 typ host"},
                                                              {1, "candidate:3 1 UDP 3 10.0.0.3 5002 typ host"},
                                                              {7, "candidate:9 1 UDP 3 10.0.0.9 5009 typ host"}});
  EXPECT_EQ(out,
            "v=0\r\ns=-\r\nm=audio 9 X 111\r\na=candidate:1 1 UDP 5 10.0.0.1 5000 typ host\r\n"
            "a=candidate:2 1 UDP 4 10.0.0.2 5001 typ host\r\nm=video 9 X 96\r\na=mid:1\r\n"
            "a=candidate:3 1 UDP 3 10.0.0.3 5002 typ host\r\n");
}

}  // namespace
