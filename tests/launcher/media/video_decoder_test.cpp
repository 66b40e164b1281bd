// VideoDecoder with pictures made here by libx264 and libx265, shown on a
// virtual display and read back from the renderer.
#include "video_decoder.h"

#include <gtest/gtest.h>

#include <vector>

#include "media_fixture.h"
#include "sdl_handles.h"
#include "strip_video.h"

using corvane::VideoDecoder;
using media_test::LogCapture;
using media_test::WaitFor;

namespace {

// At 640 wide a 320x180 picture scales to 360 rows, so the 400-row window leaves 40 rows of black
// bar.
constexpr int kWindowW = 640;
constexpr int kWindowH = 400;  // taller than 16:9, so the picture is letterboxed
constexpr int kVideoW = 320;
constexpr int kVideoH = 180;

class VideoDecoderTest : public media_test::SdlTest {
 protected:
  void SetUp() override {
    StartSdl(SDL_INIT_VIDEO);
    if (IsSkipped()) return;
    window_.reset(SDL_CreateWindow("video test", 0, 0, kWindowW, kWindowH, SDL_WINDOW_SHOWN));
    ASSERT_TRUE(window_) << SDL_GetError();
    renderer_.reset(SDL_CreateRenderer(window_.get(), -1, 0));
    ASSERT_TRUE(renderer_) << SDL_GetError();
    // Four bytes per pixel for ARGB8888, covering the whole window.
    pixels_.resize(static_cast<std::size_t>(kWindowW) * kWindowH * 4);
  }
  void TearDown() override {
    // The decoder was started with renderer_, so it stops before the renderer and window are
    // destroyed.
    decoder_.Stop();
    renderer_.reset();
    window_.reset();
    SdlTest::TearDown();
  }

  // Draws the decoder's picture into the whole window and reads the number
  // from the letterboxed strip.
  std::optional<std::uint32_t> DrawAndRead(int video_w = kVideoW, int video_h = kVideoH) {
    // A black clear makes the bars read as zero bytes.
    SDL_SetRenderDrawColor(renderer_.get(), 0, 0, 0, 255);
    SDL_RenderClear(renderer_.get());
    decoder_.Draw(SDL_Rect{0, 0, kWindowW, kWindowH});
    // Read before SDL_RenderPresent, after which SDL does not keep the back buffer's contents.
    if (SDL_RenderReadPixels(renderer_.get(), nullptr, SDL_PIXELFORMAT_ARGB8888, pixels_.data(), kWindowW * 4) != 0)
      return std::nullopt;
    SDL_RenderPresent(renderer_.get());
    const auto r = strip_video::Letterbox(video_w, video_h, kWindowW, kWindowH);
    // The bars around the picture stay black.
    if (r.y > 2 && (pixels_[static_cast<std::size_t>(kWindowW) * 4 + 400] | pixels_[5]) != 0) return std::nullopt;
    return strip_video::ReadStrip(pixels_.data(), kWindowW * 4, r.x, r.y, r.w, r.h, video_h);
  }

  // Sends pictures first..last, asking for a keyframe whenever Submit says
  // data was lost, and shows whatever comes out; returns the numbers read.
  std::vector<std::uint32_t> Stream(strip_video::StripEncoder& encoder, std::uint32_t first, std::uint32_t last) {
    std::vector<std::uint32_t> shown;
    // Only a run starting at picture 1 opens with a keyframe.
    bool keyframe = first == 1;
    for (std::uint32_t n = first; n <= last; n++) {
      const auto unit = encoder.Encode(n, keyframe);
      // The target is taken before Submit so the wait covers exactly this unit's decode.
      const std::uint64_t target = decoder_.decode_calls() + 1;
      // Submit returning false means data was lost, so the next unit is encoded as a keyframe.
      keyframe = !decoder_.Submit(unit);
      EXPECT_TRUE(WaitFor([&] { return decoder_.decode_calls() >= target; }));
      // No picture may come out of a unit, for example while hardware decoding fails; then nothing
      // is read.
      if (decoder_.TakePicture()) {
        const auto number = DrawAndRead();
        EXPECT_TRUE(number.has_value()) << "after unit " << n;
        if (number) shown.push_back(*number);
      }
    }
    return shown;
  }

  // Strictly rising and ending at last: no picture repeats or goes back, and the newest one was
  // shown.
  static void ExpectRising(const std::vector<std::uint32_t>& shown, std::uint32_t last) {
    ASSERT_FALSE(shown.empty());
    for (std::size_t i = 1; i < shown.size(); i++) EXPECT_GT(shown[i], shown[i - 1]) << "at " << i;
    EXPECT_EQ(shown.back(), last);
  }

  corvane::SdlWindow window_;
  corvane::SdlRenderer renderer_;
  VideoDecoder decoder_;
  std::vector<std::uint8_t> pixels_;
};

struct CodecCase {
  const char* name;
  bool hevc;
};

class SoftwareDecode : public VideoDecoderTest, public testing::WithParamInterface<CodecCase> {};

TEST_P(SoftwareDecode, EveryPictureIsShownLetterboxedInOrder) {
  LogCapture log;
  strip_video::StripEncoder encoder(GetParam().hevc, kVideoW, kVideoH, 60, 2000);
  ASSERT_TRUE(encoder.ok());
  // The third argument false asks for software decoding, which hardware() then confirms.
  ASSERT_TRUE(decoder_.Start(renderer_.get(), GetParam().hevc, false));
  EXPECT_FALSE(decoder_.hardware());
  const auto shown = Stream(encoder, 1, 40);
  EXPECT_EQ(shown.size(), 40u);
  ExpectRising(shown, 40);
  EXPECT_EQ(decoder_.frames_shown(), 40u);
  EXPECT_EQ(log.Count(std::string("Video decoder: ") + GetParam().name + ", software"), 1) << log.text();
  EXPECT_EQ(log.Count("Video: 320x180"), 1);
  EXPECT_EQ(log.Count("First video frame shown."), 1);
}

INSTANTIATE_TEST_SUITE_P(Codecs, SoftwareDecode, testing::Values(CodecCase{"H.264", false}, CodecCase{"HEVC", true}),
                         [](const auto& info) { return std::string(info.param.hevc ? "HEVC" : "H264"); });

struct FaultCase {
  const char* name;
  VideoDecoder::HardwareFault fault;
  const char* line;
};

class HardwareFallback : public VideoDecoderTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(HardwareFallback, SwitchesToSoftwareOnceAndTheStreamGoesOn) {
  LogCapture log;
  // A keyframe every 30 pictures bounds how long the stream waits after the switch.
  strip_video::StripEncoder encoder(false, kVideoW, kVideoH, 60, 2000, 30);
  ASSERT_TRUE(encoder.ok());
  // The fault is set before Start so it applies to the run Start opens.
  decoder_.SetHardwareFaultForTest(GetParam().fault);
  ASSERT_TRUE(decoder_.Start(renderer_.get(), false, true));
  EXPECT_TRUE(decoder_.hardware());
  const auto shown = Stream(encoder, 1, 200);
  EXPECT_FALSE(decoder_.hardware());
  EXPECT_EQ(log.Count(GetParam().line), 1) << log.text();
  EXPECT_EQ(log.Count("Video decoder: H.264, software"), 1) << log.text();
  // Nothing came out before the switch; after it the stream resumed at a keyframe.
  ExpectRising(shown, 200);
  EXPECT_GE(shown.front(), 120u);
  // 200 − 120 − 30 = 50: after the switch at most one keyframe interval of 30 units passes before
  // pictures come again.
  EXPECT_GE(shown.size(), 200u - 120u - 30u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HardwareFallback,
    testing::Values(FaultCase{"Fails", VideoDecoder::HardwareFault::kFails,
                              "Video: the graphics card gave no picture for 120 frames, switching to software."},
                    FaultCase{"Silent", VideoDecoder::HardwareFault::kSilent,
                              "Video: the graphics card gave no picture for 120 frames, switching to software."}),
    [](const auto& info) { return std::string(info.param.name); });

// After a first picture, failed hardware calls switch only while nothing has
// been shown, and only past 30 of them.
TEST_F(VideoDecoderTest, HardwareErrorsSwitchPastThirtyBeforeAnythingIsShown) {
  // How many failed calls follow the first picture, whether that picture is taken first, and
  // whether the decoder should then be on software.
  struct Case {
    int failures;
    bool show_first;
    bool switches;
  };
  // 30 failures stay on hardware, 31 switch; 40 do not switch once a picture has been shown.
  for (const Case c : {Case{30, false, false}, Case{31, false, true}, Case{40, true, false}}) {
    LogCapture log;
    strip_video::StripEncoder encoder(false, kVideoW, kVideoH, 60, 2000);
    // Each case opens a new run with Start, so the count of failed calls starts again.
    decoder_.SetHardwareFaultForTest(VideoDecoder::HardwareFault::kFailsAfterFirstPicture);
    ASSERT_TRUE(decoder_.Start(renderer_.get(), false, true));
    decoder_.Submit(encoder.Encode(1, true));
    ASSERT_TRUE(WaitFor([&] { return decoder_.decode_calls() == 1; }));
    if (c.show_first) {
      ASSERT_TRUE(decoder_.TakePicture());
    }
    for (int i = 0; i < c.failures; i++) {
      decoder_.Submit(encoder.Encode(static_cast<std::uint32_t>(i + 2)));
      // The first unit was decode call 1, so failure i is call i + 2.
      ASSERT_TRUE(WaitFor([&] { return decoder_.decode_calls() == static_cast<std::uint64_t>(i + 2); }));
    }
    EXPECT_EQ(decoder_.hardware(), !c.switches) << c.failures;
    EXPECT_EQ(log.Count("Video: hardware decoding failed, switching to software."), c.switches ? 1 : 0);
    // Every failed call asks for a keyframe.
    EXPECT_FALSE(decoder_.Submit(encoder.Encode(99, true)));
  }
}

TEST_F(VideoDecoderTest, OnlyTheNewestOfSevenPicturesIsShown) {
  strip_video::StripEncoder encoder(false, kVideoW, kVideoH, 60, 2000);
  ASSERT_TRUE(decoder_.Start(renderer_.get(), false, false));
  // Each Submit succeeds; only the queue limit decides what is kept.
  for (std::uint32_t n = 1; n <= 7; n++) EXPECT_TRUE(decoder_.Submit(encoder.Encode(n, n == 1)));
  ASSERT_TRUE(WaitFor([&] { return decoder_.decode_calls() == 7; }));
  EXPECT_EQ(decoder_.dropped(), 1u);  // the queue keeps six
  ASSERT_TRUE(decoder_.TakePicture());
  // Taking the newest drops the five older waiting pictures as well: 1 + 5 = 6.
  EXPECT_EQ(decoder_.dropped(), 6u);
  EXPECT_EQ(DrawAndRead(), 7u);
  EXPECT_FALSE(decoder_.TakePicture());
}

TEST_F(VideoDecoderTest, ASizeChangeMakesANewTextureAndTheFirstPictureIsLoggedOnce) {
  LogCapture log;
  strip_video::StripEncoder small(false, kVideoW, kVideoH, 60, 2000);
  strip_video::StripEncoder large(false, 2 * kVideoW, 2 * kVideoH, 60, 4000);
  ASSERT_TRUE(decoder_.Start(renderer_.get(), false, false));
  EXPECT_TRUE(decoder_.Submit(small.Encode(1, true)));
  ASSERT_TRUE(WaitFor([&] { return decoder_.decode_calls() == 1; }));
  ASSERT_TRUE(decoder_.TakePicture());
  EXPECT_TRUE(decoder_.Submit(large.Encode(2, true)));
  ASSERT_TRUE(WaitFor([&] { return decoder_.decode_calls() == 2; }));
  ASSERT_TRUE(decoder_.TakePicture());
  EXPECT_EQ(decoder_.texture_width(), 2 * kVideoW);
  // The letterbox is worked out for the 640x360 picture, which fills the window's width.
  EXPECT_EQ(DrawAndRead(2 * kVideoW, 2 * kVideoH), 2u);
  // Each size is logged once, on the run's first picture of that size.
  EXPECT_EQ(log.Count("Video: 320x180"), 1);
  EXPECT_EQ(log.Count("Video: 640x360"), 1);
  EXPECT_EQ(log.Count("First video frame shown."), 1);
  // A new run logs its first picture again.
  ASSERT_TRUE(decoder_.Start(renderer_.get(), false, false));
  EXPECT_TRUE(decoder_.Submit(small.Encode(3, true)));
  // Start begins a new run, so decode_calls counts from zero again.
  ASSERT_TRUE(WaitFor([&] { return decoder_.decode_calls() == 1; }));
  ASSERT_TRUE(decoder_.TakePicture());
  EXPECT_EQ(log.Count("First video frame shown."), 2);
}

TEST_F(VideoDecoderTest, NothingIsTakenWithoutARun) {
  // Before any Start, Submit refuses a unit and there is no picture to take.
  EXPECT_FALSE(decoder_.Submit(std::vector<std::uint8_t>{0, 0, 1}));
  EXPECT_FALSE(decoder_.TakePicture());
  ASSERT_TRUE(decoder_.Start(renderer_.get(), false, false));
  // Even during a run an empty unit is refused.
  EXPECT_FALSE(decoder_.Submit({}));
}

}  // namespace
