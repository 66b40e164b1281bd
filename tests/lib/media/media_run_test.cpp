// The media path of whole sessions against the simulated console: real
// H.264 and HEVC pictures and Opus sound through Takion, repaired when the
// loss stays within the parity, recovered through a key frame when it does
// not; and the console reading the controller and the microphone.
#include <gtest/gtest.h>

#include <cmath>

#include "opus_codec.h"
#include "stream_session_fixture.h"

namespace {

using namespace quorin;
using namespace std::chrono_literals;
using stream_fixture::StreamRun;

constexpr int kTenSecondsOfFrames = 600;

struct Received {
  std::mutex mutex;
  std::condition_variable cond;
  int frames = 0;
  int headers = 0;
  int frames_lost = 0;
  int pcm_frames = 0;
  bool hevc = false;

  template <typename Pred>
  bool wait(Pred pred, std::chrono::seconds deadline) {
    std::unique_lock lock(mutex);
    return cond.wait_for(lock, deadline, [&] { return pred(*this); });
  }
};

class MediaRun : public StreamRun {
 protected:
  void SetUp() override {
    StreamRun::SetUp();
    video_receiver_option_ = 1;
    // 720p60 at a rate whose units fit the stream's reorder window even when
    // this busy machine delivers several frames at once.
    video_profile_.bitrate = 5000;
    quorin_opus_decoder_init(&decoder_, nullptr);
    quorin_opus_decoder_set_cb(
        &decoder_, nullptr,
        [](const std::int16_t*, std::size_t, void* user) {
          auto* r = static_cast<Received*>(user);
          std::lock_guard lock(r->mutex);
          r->pcm_frames++;
          r->cond.notify_all();
        },
        &received_);
    before_start_ = [this](QuorinSession& s) {
      s.video_sample_cb = [](const std::uint8_t* buf, std::size_t size, std::int32_t lost, bool, void* user) {
        auto* r = static_cast<Received*>(user);
        std::lock_guard lock(r->mutex);
        // Parameter sets come as a sample of their own: an H.264 SPS or an HEVC VPS.
        const bool header = size > 4 && (r->hevc ? ((buf[4] >> 1) & 0x3f) == 32 : (buf[4] & 0x1f) == 7);
        if (header) {
          r->headers++;
          return true;
        }
        r->frames++;
        r->frames_lost += lost;
        r->cond.notify_all();
        return true;
      };
      s.video_sample_cb_user = &received_;
      opus_decoder_get_sink(&decoder_, &s.audio_sink);
    };
  }
  void TearDown() override {
    StreamRun::TearDown();
    quorin_opus_decoder_fini(&decoder_);
  }

  Received received_;
  QuorinOpusDecoder decoder_;
};

struct LossCase {
  const char* address;
  QuorinCodec codec;
};

class MediaWithinParity : public MediaRun, public ::testing::WithParamInterface<LossCase> {};

// 5 % of the packets lost, never more per frame than its parity repairs:
// every frame arrives, none is given up.
TEST_P(MediaWithinParity, EveryFrameDelivered) {
  video_profile_.codec = GetParam().codec;
  received_.hevc = GetParam().codec == QUORIN_CODEC_H265;
  start_console(GetParam().address, {"senkusha-off", "media-loss=5", "media-loss-within-fec", "media-seed=7"});
  start_session();
  ASSERT_TRUE(client_.wait_event(SESSION_EVENT_CONNECTED));
  ASSERT_TRUE(received_.wait([](Received& r) { return r.frames >= kTenSecondsOfFrames; }, 180s))
      << received_.frames << " frames";
  EXPECT_TRUE(received_.wait([](Received& r) { return r.pcm_frames >= 100; }, 10s));
  {
    std::lock_guard lock(received_.mutex);
    EXPECT_EQ(received_.headers, 1);
    EXPECT_EQ(received_.frames_lost, 0);
  }
  EXPECT_NE(client_.find("FEC successful"), "");
  EXPECT_EQ(client_.find("FEC failed"), "");
  EXPECT_EQ(client_.find("Failed to complete frame"), "");
  EXPECT_EQ(console_.find("stream corrupt"), "");
  EXPECT_EQ(console_.find("stream idr-request"), "");
}

INSTANTIATE_TEST_SUITE_P(Codecs, MediaWithinParity,
                         ::testing::Values(LossCase{"127.0.0.81", QUORIN_CODEC_H264},
                                           LossCase{"127.0.0.82", QUORIN_CODEC_H265}),
                         [](const auto& info) { return info.param.codec == QUORIN_CODEC_H264 ? "H264" : "HEVC"; });

// More units of one frame lost than its parity covers: the client reports
// the frame, asks for a key frame, and the stream goes on from it.
TEST_F(MediaRun, LossBeyondParityRecoversThroughKeyFrame) {
  start_console("127.0.0.83", {"senkusha-off", "media-drop=60:0,1,2,3,4,5,6,7"});
  start_session();
  ASSERT_TRUE(client_.wait_event(SESSION_EVENT_CONNECTED));
  SessionEvent loss;
  ASSERT_TRUE(client_.wait_event(SESSION_EVENT_VIDEO_FRAME_LOSS, &loss));
  EXPECT_EQ(loss.video_frame_loss.frame_index, 60u);
  EXPECT_TRUE(loss.video_frame_loss.idr_requested);
  EXPECT_TRUE(console_.wait_line("stream corrupt"));
  EXPECT_TRUE(console_.wait_line("stream idr-request"));
  EXPECT_TRUE(console_.wait_line("media idr frame"));
  EXPECT_TRUE(client_.wait_line("Received IDR frame, resuming decode"));
  int before = 0;
  {
    std::lock_guard lock(received_.mutex);
    before = received_.frames;
  }
  ASSERT_TRUE(received_.wait([&](Received& r) { return r.frames >= before + 60; }, 60s));
  std::lock_guard lock(received_.mutex);
  EXPECT_GE(received_.frames_lost, 1);
}

// The console decodes what the client sends: controller state and microphone.
TEST_F(MediaRun, ConsoleSeesControllerAndMicrophone) {
  start_console("127.0.0.84", {"senkusha-off", "media-audio=0"});
  start_session();
  ASSERT_TRUE(client_.wait_event(SESSION_EVENT_CONNECTED));
  ControllerState state;
  state.left_stick_x = 1000;
  state.button_bits = 1;
  ASSERT_EQ(session_set_controller_state(&session_, &state), QUORIN_ERR_SUCCESS);
  EXPECT_TRUE(console_.wait_line("media controller seq="));
  EXPECT_TRUE(console_.wait_line("left=1000,0"));
  EXPECT_TRUE(console_.wait_line("media buttons seq=0 8088ff"));
  EXPECT_TRUE(console_.wait_line("media congestion received="));

  QuorinOpusEncoder encoder;
  quorin_opus_encoder_init(&encoder, nullptr);
  QuorinAudioHeader mic{2, 16, 48000, 480, 1};
  ASSERT_EQ(opus_encoder_header(&encoder, mic, &session_), QUORIN_ERR_SUCCESS);
  std::vector<std::int16_t> pcm(480 * 2);
  for (int frame = 0; frame < 150; frame++) {
    for (int i = 0; i < 480; i++)
      pcm[2 * i] = pcm[2 * i + 1] =
          static_cast<std::int16_t>(10000 * std::sin(2 * M_PI * 440 * (frame * 480 + i) / 48000.0));
    opus_encoder_frame(&encoder, pcm.data());
    std::this_thread::sleep_for(10ms);  // the microphone's own pace
  }
  EXPECT_TRUE(console_.wait_line("media microphone level"));
  const std::string level = console_.find("media microphone level");
  EXPECT_EQ(level.find("-120"), std::string::npos) << level;
  quorin_opus_encoder_fini(&encoder);
}

}  // namespace
