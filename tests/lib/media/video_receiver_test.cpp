/*
 * Drives the video receiver with packets built in the test: synthetic FEC frames through
 * unit_packet, and real H.264 and HEVC streams from the simulated console's encoder and packetizer
 * read back through av_packet_from_sim. Receiver wraps the receiver with outputs that record each
 * delivered sample, corrupt range, IDR request and FEC failure event. The tests check those
 * records and the receiver's log lines. The real-stream tests then decode the delivered samples
 * with libavcodec and compare the strip number read from each picture.
 */
#include "video_receiver.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fec_frame.h"
#include "media_packetizer.h"
#include "media_picture.h"
#include "media_video_encoder.h"
#include "sim_packets.h"
#include "takion.h"
#include "test_log.h"

using namespace quorin;
using media_test::LogLines;

namespace {

struct Sample {
  std::vector<std::uint8_t> bytes;
  std::int32_t frames_lost;
  bool recovered;
};

// Owns the receiver and the vectors its callbacks fill. The callbacks reach it through user and
// sample_user, so a Receiver must stay at its address while the receiver runs; its LogLines
// already makes it immovable.
struct Receiver {
  LogLines logs;
  QuorinVideoReceiver vr;
  std::vector<Sample> samples;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> corrupt;
  std::vector<std::pair<std::int32_t, bool>> events;
  int idr_requests = 0;
  // Returned by request_idr, so a test can make the IDR request fail.
  QuorinError idr_result = QUORIN_ERR_SUCCESS;

  explicit Receiver(QuorinBitstreamCodec codec, std::vector<QuorinVideoReceiverProfile> profiles = {}) {
    QuorinVideoReceiverOutputs out;
    out.user = this;
    out.sample_user = this;
    out.sample_cb = [](const std::uint8_t* buf, std::size_t size, std::int32_t lost, bool recovered, void* user) {
      static_cast<Receiver*>(user)->samples.push_back({{buf, buf + size}, lost, recovered});
      return true;
    };
    out.report_corrupt_frames = [](void* user, std::uint64_t start, std::uint64_t end) {
      static_cast<Receiver*>(user)->corrupt.emplace_back(start, end);
      return QUORIN_ERR_SUCCESS;
    };
    out.request_idr = [](void* user) {
      auto* self = static_cast<Receiver*>(user);
      self->idr_requests++;
      return self->idr_result;
    };
    out.fec_failure = [](void* user, std::int32_t frame, bool pending) {
      static_cast<Receiver*>(user)->events.emplace_back(frame, pending);
    };
    video_receiver_init_outputs(&vr, &logs.log, codec, out, nullptr);
    // Without profiles, one small profile is given; its header bytes come back as samples[0].
    if (profiles.empty()) profiles.push_back({320, 192, {0, 0, 0, 1, 0x67}});
    video_receiver_stream_info(&vr, profiles.data(), profiles.size());
  }
  ~Receiver() { video_receiver_fini(&vr); }

  // Sends every unit of frame, source and parity (k+m in all), in order under frame index index,
  // skipping the unit numbers in lost.
  void feed(media_test::FecFrame& frame, std::uint16_t index, const std::set<unsigned>& lost = {}) {
    for (unsigned u = 0; u < frame.k + frame.m; u++) {
      if (lost.count(u)) continue;
      auto p = media_test::unit_packet(frame, u, index);
      video_receiver_av_packet(&vr, &p);
    }
  }
  void feed(sim::AvPacket& packet) {
    auto p = media_test::av_packet_from_sim(packet);
    video_receiver_av_packet(&vr, &p);
  }
  // The delivered frames (the profile header, a sample of its own, left out).
  std::vector<Sample> frames() const { return {samples.begin() + 1, samples.end()}; }
};

// A frame whose bytes hold no start code: delivered unexamined.
media_test::FecFrame opaque_frame(std::uint32_t seed) {
  // 300 bytes at unit size 100 with one parity unit, so losing two units is more than the parity
  // can repair in the tests below.
  return media_test::make_fec_frame(media_test::test_payload(300, seed), 100, 1);
}

// With frame 1 first, nothing is reported; with frame 5 first, 1..4 are reported as missing, so
// the receiver counts from index 1 before any packet.
TEST(VideoReceiver, FirstFrameIndexDecidesInitialGapReport) {
  struct Case {
    std::uint16_t first;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  } cases[] = {{1, {}}, {5, {{1, 4}}}};
  for (auto& c : cases) {
    Receiver rx(QUORIN_BITSTREAM_CODEC_H264);
    auto f = opaque_frame(1);
    rx.feed(f, c.first);
    EXPECT_EQ(rx.corrupt, c.reports) << c.first;
    ASSERT_EQ(rx.samples.size(), 2u);
    EXPECT_EQ(rx.samples[1].bytes, f.payload);
  }
}

// Frames 1, 2 and 6: the missing 3, 4 and 5 go out as one range {3,5}, while the log names the
// range up to the arriving 6; a plain gap asks for no IDR.
TEST(VideoReceiver, GapIsReportedAsOneRange) {
  Receiver rx(QUORIN_BITSTREAM_CODEC_H264);
  for (std::uint16_t i : {1, 2, 6}) {
    auto f = opaque_frame(i);
    rx.feed(f, i);
  }
  EXPECT_EQ(rx.corrupt, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3, 5}}));
  EXPECT_TRUE(rx.logs.has("Detected missing or corrupt frame(s) from 3 to 6"));
  EXPECT_EQ(rx.frames().size(), 3u);
  EXPECT_EQ(rx.idr_requests, 0);
}

TEST(VideoReceiver, OldPacketsDroppedHalfRingAwayCountsAsCurrent) {
  Receiver rx(QUORIN_BITSTREAM_CODEC_H264);
  auto f9 = opaque_frame(9);
  auto f10 = opaque_frame(10);
  rx.feed(f10, 10, {2, 3, 4});  // short of units and without its last one: the frame waits
  rx.feed(f9, 9);
  // All five units of frame 9 arrive after frame 10 has begun, so each is logged as old and
  // dropped.
  EXPECT_EQ(rx.logs.count("Video Receiver received old frame packet"), 5);
  // 10+32768 is exactly half the 16-bit ring ahead; it is taken as frame 10, not a newer frame, so
  // the current index stays and the unit joins units 0 and 1.
  auto far = media_test::unit_packet(f10, 2, static_cast<std::uint16_t>(10 + 32768));
  video_receiver_av_packet(&rx.vr, &far);
  EXPECT_EQ(rx.vr.frame_index_cur, 10);
  EXPECT_EQ(rx.vr.frame_processor.units_source_received, 3u);  // stored in the current frame
  // The only report is the gap before frame 10, sent when frame 10 first arrived.
  EXPECT_EQ(rx.corrupt, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 9}}));
}

// The last unit arrives with too few units in: the frame is flushed at once,
// fails, is reported with the frames before it, an IDR is asked for, and the
// count of lost frames crosses the wrap truthfully.
TEST(VideoReceiver, FecFailureAcrossWrap) {
  Receiver rx(QUORIN_BITSTREAM_CODEC_H264);
  auto a = opaque_frame(1);
  rx.feed(a, 65530);
  // Starting high in the ring, frame 65530 reports no initial gap.
  EXPECT_TRUE(rx.corrupt.empty());
  auto b = opaque_frame(2);  // 4 source units, 1 parity
  rx.feed(b, 2, {0, 1});
  ASSERT_EQ(rx.corrupt.size(), 2u);
  // The gap 65531..1 crosses the wrap and is reported when frame 2 arrives; the failure of frame 2
  // then extends the range to include it.
  EXPECT_EQ(rx.corrupt[0], (std::pair<std::uint64_t, std::uint64_t>{65531, 1}));
  EXPECT_EQ(rx.corrupt[1], (std::pair<std::uint64_t, std::uint64_t>{65531, 2}));
  EXPECT_EQ(rx.idr_requests, 1);
  // The event carries the failed frame and whether an IDR is now pending: true, because
  // request_idr succeeded.
  EXPECT_EQ(rx.events, (std::vector<std::pair<std::int32_t, bool>>{{2, true}}));
  EXPECT_TRUE(video_receiver_waiting_for_idr(&rx.vr));
  // 65531..65535 are 5 frames, 0 and 1 are 2 more, plus the failed frame 2: 8 lost.
  EXPECT_EQ(rx.vr.frames_lost, 8);
  EXPECT_TRUE(rx.logs.has("Failed to complete frame 2"));
}

TEST(VideoReceiver, FailedIdrRequestLeavesItToTheSession) {
  // The IDR request fails, so the event reports nothing pending and the receiver does not wait.
  Receiver rx(QUORIN_BITSTREAM_CODEC_H264);
  rx.idr_result = QUORIN_ERR_NETWORK;
  auto b = opaque_frame(2);
  rx.feed(b, 1, {0, 1});
  EXPECT_EQ(rx.events, (std::vector<std::pair<std::int32_t, bool>>{{1, false}}));
  EXPECT_FALSE(video_receiver_waiting_for_idr(&rx.vr));
  EXPECT_TRUE(rx.logs.has("FEC failed and IDR request could not be sent: Network error"));
  // A second failure while an IDR is outstanding asks no further.
  video_receiver_set_waiting_for_idr(&rx.vr, true);
  auto c = opaque_frame(3);
  rx.feed(c, 2, {0, 1});
  EXPECT_EQ(rx.idr_requests, 1);
  EXPECT_EQ(rx.events.back(), (std::pair<std::int32_t, bool>{2, true}));
}

// Frame 2's packets name adaptive stream 1, so profile 1's header is delivered before it. Index 2
// lies outside the two profiles, and that packet is logged and adds no sample.
TEST(VideoReceiver, ProfileSwitchHandsHeaderOnBeforeItsFrames) {
  std::vector<QuorinVideoReceiverProfile> profiles = {{1280, 720, {0, 0, 0, 1, 0x67, 1}},
                                                      {640, 360, {0, 0, 0, 1, 0x67, 2}}};
  Receiver rx(QUORIN_BITSTREAM_CODEC_H264, profiles);
  auto f1 = opaque_frame(1);
  rx.feed(f1, 1);
  auto f2 = opaque_frame(2);
  for (unsigned u = 0; u < f2.k + f2.m; u++) {
    auto p = media_test::unit_packet(f2, u, 2);
    p.adaptive_stream_index = 1;
    video_receiver_av_packet(&rx.vr, &p);
  }
  auto bad = media_test::unit_packet(f2, 0, 3);
  bad.adaptive_stream_index = 2;
  video_receiver_av_packet(&rx.vr, &bad);
  EXPECT_TRUE(rx.logs.has("Packet has invalid adaptive stream index 2 >= 2"));
  ASSERT_EQ(rx.samples.size(), 4u);
  EXPECT_EQ(rx.samples[0].bytes, profiles[0].header);
  EXPECT_EQ(rx.samples[1].bytes, f1.payload);
  EXPECT_EQ(rx.samples[2].bytes, profiles[1].header);
  EXPECT_EQ(rx.samples[3].bytes, f2.payload);
}

// ---- Real streams from the simulated console's encoder ----

struct Stream {
  std::vector<std::uint8_t> header;
  std::map<std::uint16_t, std::vector<sim::AvPacket>> frames;  // by frame index
};

// Encodes count frames at 320x192, 60 fps and 2000 kbit/s, forcing key frames at the numbers in
// keys, and packetizes each into 200-byte units with a quarter parity. Frame n is stored under
// index n, and n comes back in decode as that picture's strip number.
Stream encode_stream(sim::VideoCodec codec, int count, std::set<int> keys = {}) {
  std::string error;
  sim::VideoEncoderConfig config;
  config.width = 320;
  config.height = 192;
  config.fps = 60;
  config.bitrate_kbps = 2000;
  config.codec = codec;
  auto enc = sim::VideoEncoder::create(config, &error);
  EXPECT_TRUE(enc) << error;
  Stream s;
  // On a failed create the Stream comes back with no header and no frames.
  if (!enc) return s;
  s.header = enc->header();
  sim::VideoPacketizerConfig pc;
  pc.unit_size = 200;
  pc.fec_share = 0.25;
  sim::VideoPacketizer packetizer(pc);
  for (int n = 1; n <= count; n++) {
    std::vector<std::uint8_t> frame;
    EXPECT_TRUE(enc->encode(static_cast<std::uint32_t>(n), keys.count(n) > 0, &frame));
    s.frames[static_cast<std::uint16_t>(n)] =
        packetizer.packetize(frame.data(), frame.size(), static_cast<std::uint16_t>(n));
  }
  return s;
}

// Same size as encode_stream, with the encoder's own header as the profile header.
QuorinVideoReceiverProfile profile_of(const Stream& s) {
  return {320, 192, s.header};
}

// avcodec_free_context takes a pointer to the pointer, so unique_ptr needs this deleter.
struct DecoderFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};

// Decodes header and frames in order; returns the strip number of each
// picture, or an empty list when the decoder refused a packet.
std::vector<std::uint32_t> decode(sim::VideoCodec codec, const std::vector<Sample>& samples) {
  const AVCodec* dec = avcodec_find_decoder(codec == sim::VideoCodec::H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
  std::unique_ptr<AVCodecContext, DecoderFree> ctx(avcodec_alloc_context3(dec));
  // Low delay and one thread let a picture come out right after its packet, keeping strips in feed
  // order.
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  ctx->thread_count = 1;
  EXPECT_EQ(avcodec_open2(ctx.get(), dec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<std::uint32_t> out;
  std::vector<std::uint8_t> pending;  // the header goes with the next frame
  for (const auto& s : samples) {
    pending.insert(pending.end(), s.bytes.begin(), s.bytes.end());
    // A header sample (H.264 NAL type 7 or HEVC type 32 after the four-byte start code) is held
    // and sent as the prefix of the next frame's packet.
    if (s.bytes.size() > 4 && ((codec == sim::VideoCodec::H264 && (s.bytes[4] & 0x1f) == 7) ||
                               (codec == sim::VideoCodec::H265 && ((s.bytes[4] >> 1) & 0x3f) == 32)))
      continue;
    av_new_packet(pkt, static_cast<int>(pending.size()));
    std::memcpy(pkt->data, pending.data(), pending.size());
    pending.clear();
    // A refused packet empties the result, so any comparison against a list of strips fails.
    if (avcodec_send_packet(ctx.get(), pkt) < 0) {
      out.clear();
      break;
    }
    av_packet_unref(pkt);
    // Drains every picture that is ready after this packet.
    while (avcodec_receive_frame(ctx.get(), frame) == 0)
      out.push_back(sim::read_test_picture_strip(frame->data[0], frame->linesize[0], frame->width));
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  return out;
}

TEST(VideoReceiver, RealStreamDeliveredAndDecodable) {
  // For each codec: six frames, every packet fed, and the samples must decode to strips 1..6 in
  // order.
  for (auto codec : {sim::VideoCodec::H264, sim::VideoCodec::H265}) {
    Stream s = encode_stream(codec, 6);
    Receiver rx(codec == sim::VideoCodec::H264 ? QUORIN_BITSTREAM_CODEC_H264 : QUORIN_BITSTREAM_CODEC_H265,
                {profile_of(s)});
    for (auto& [index, packets] : s.frames)
      for (auto& p : packets) rx.feed(p);
    EXPECT_FALSE(rx.logs.has("Failed to parse video header"));
    EXPECT_EQ(decode(codec, rx.samples), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
  }
}

// After an FEC failure predicted frames are dropped until the key frame,
// which ends the wait and carries the lost count.
TEST(VideoReceiver, IdrWaitDropsPredictedFrames) {
  // Nine frames, with a key frame forced at 6; frame 3 loses the first half of its units below.
  Stream s = encode_stream(sim::VideoCodec::H264, 9, {6});
  Receiver rx(QUORIN_BITSTREAM_CODEC_H264, {profile_of(s)});
  for (auto& [index, packets] : s.frames) {
    for (std::size_t u = 0; u < packets.size(); u++) {
      if (index == 3 && u < packets.size() / 2) continue;  // more than frame 3's parity can cover
      rx.feed(packets[u]);
    }
  }
  // Only one request, though frames 4 and 5 are also not delivered.
  ASSERT_EQ(rx.idr_requests, 1);
  // The failed frame, then the range since the last delivered frame with
  // each new frame until one is delivered.
  EXPECT_EQ(rx.corrupt, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3, 3}, {3, 3}, {3, 4}, {3, 5}}));
  EXPECT_TRUE(rx.logs.has("Skipping P-frame 4 while waiting for IDR"));
  EXPECT_TRUE(rx.logs.has("Skipping P-frame 5 while waiting for IDR"));
  EXPECT_TRUE(rx.logs.has("Received IDR frame, resuming decode"));
  auto frames = rx.frames();
  ASSERT_EQ(frames.size(), 6u);  // 1, 2, 6, 7, 8, 9
  // frames[2] is the key frame 6, carrying a lost count of 1.
  EXPECT_EQ(frames[2].frames_lost, 1);
  EXPECT_EQ(decode(sim::VideoCodec::H264, rx.samples), (std::vector<std::uint32_t>{1, 2, 6, 7, 8, 9}));
}

// A lost frame: HEVC retargets the next frame to the one before the loss;
// H.264 cannot and drops the predicted frames after it.
TEST(VideoReceiver, MissingReferenceRetargetedOrDropped) {
  // Frame 5 is never sent. With HEVC, frame 6 is retargeted to 4 and marked recovered, so 7 frames
  // arrive. With H.264, 6 and 7 each miss their reference, so there are 3 reports and 3 lost, and
  // 4 frames arrive.
  for (auto codec : {sim::VideoCodec::H265, sim::VideoCodec::H264}) {
    const bool hevc = codec == sim::VideoCodec::H265;
    SCOPED_TRACE(hevc ? "H.265" : "H.264");
    Stream s = encode_stream(codec, 8);
    Receiver rx(hevc ? QUORIN_BITSTREAM_CODEC_H265 : QUORIN_BITSTREAM_CODEC_H264, {profile_of(s)});
    for (auto& [index, packets] : s.frames)
      if (index != 5)
        for (auto& p : packets) rx.feed(p);
    // The gap, then again with each frame not delivered after it.
    ASSERT_FALSE(rx.corrupt.empty());
    EXPECT_EQ(rx.corrupt[0], (std::pair<std::uint64_t, std::uint64_t>{5, 5}));
    EXPECT_EQ(rx.corrupt.size(), hevc ? 1u : 3u);
    auto frames = rx.frames();
    if (hevc) {
      EXPECT_TRUE(rx.logs.has("Missing reference frame 5 for decoding frame 6 -> changed to 4"));
      ASSERT_EQ(frames.size(), 7u);
      EXPECT_TRUE(frames[4].recovered);
      EXPECT_FALSE(frames[5].recovered);
      const auto pictures = decode(codec, rx.samples);
      ASSERT_EQ(pictures.size(), 7u);  // every delivered frame decodes
      // Only pictures 1..4 are compared by strip; the rest are checked only by count.
      EXPECT_EQ(std::vector<std::uint32_t>(pictures.begin(), pictures.begin() + 4),
                (std::vector<std::uint32_t>{1, 2, 3, 4}));
    } else {
      EXPECT_TRUE(rx.logs.has("Missing reference frame 5 for decoding frame 6"));
      EXPECT_TRUE(rx.logs.has("Missing reference frame 6 for decoding frame 7"));
      ASSERT_EQ(frames.size(), 4u);
      EXPECT_EQ(rx.vr.frames_lost, 3);
    }
  }
}

}  // namespace
