// Smooth motion through the real VideoDecoder: its worker and queue on a
// scripted clock, each unit decoded to a blank picture, the pictures uploaded
// by a software renderer. The rules themselves are frame_pacing_test's; here
// the decoder must apply them: arrival times taken when pictures come out,
// display times kept with the pictures, takes and drops applied, and the
// stage times of the shown picture.
#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <vector>

#include "media_fixture.h"
#include "video_decoder.h"

using corvane::VideoDecoder;
using media_test::WaitFor;

namespace {

constexpr double kInterval60 = 1000.0 / 60;
constexpr std::uint8_t kUnit[] = {0, 0, 0, 1, 0x65};

struct Bounds {
  double min_hold, max_hold;
};
constexpr Bounds kHome{3, 14};
constexpr Bounds kInternet{10, 40};

// What a scripted run saw: the units shown (by submit order), when, and the
// decoder's drop count.
struct Shown {
  std::vector<std::int64_t> shown;
  std::vector<double> shown_at;
  std::uint32_t dropped = 0;
  std::size_t submitted = 0;
  int worst_lag = 0;  // most units submitted after the shown one, at a take
};

class VideoPacing : public testing::Test {
 protected:
  void SetUp() override {
    surface_ = SDL_CreateRGBSurfaceWithFormat(0, 64, 64, 32, SDL_PIXELFORMAT_ARGB8888);
    ASSERT_NE(surface_, nullptr) << SDL_GetError();
    renderer_ = SDL_CreateSoftwareRenderer(surface_);
    ASSERT_NE(renderer_, nullptr) << SDL_GetError();
    decoder_.SetBlankDecodeForTest([this] { Cost(); });
    ASSERT_TRUE(decoder_.Start(renderer_, false, false));
  }
  void TearDown() override {
    decoder_.Stop();
    if (renderer_) SDL_DestroyRenderer(renderer_);
    if (surface_) SDL_FreeSurface(surface_);
  }

  // On the worker: the decode takes decode_ms_ on the clock, and waits while
  // the test holds the worker.
  void Cost() {
    in_cost_ = true;
    WaitFor([this] { return !hold_worker_.load(); });
    now_.store(now_.load() + decode_ms_.load());
    in_cost_ = false;
  }

  // A unit submitted at t and decoded at once.
  void Arrive(double t, double transit_ms = 0) {
    now_ = t;
    const std::uint64_t target = decoder_.decode_calls() + 1;
    EXPECT_TRUE(decoder_.Submit(kUnit, transit_ms));
    ASSERT_TRUE(WaitFor([&] { return decoder_.decode_calls() >= target; }));
  }

  // Arrivals and 'takes' (main-loop frames) merged in time order.
  Shown Script(const std::vector<double>& arrivals, const std::vector<double>& takes) {
    Shown run;
    std::size_t a = 0;
    for (const double o : takes) {
      for (; a < arrivals.size() && arrivals[a] <= o; a++) Arrive(arrivals[a]);
      now_ = o;
      if (decoder_.TakePicture()) {
        run.shown.push_back(decoder_.shown_sequence());
        run.shown_at.push_back(o);
        run.worst_lag = std::max(run.worst_lag, static_cast<int>(a) - static_cast<int>(decoder_.shown_sequence()));
      }
    }
    run.dropped = decoder_.dropped();
    run.submitted = a;
    return run;
  }

  std::atomic<double> now_{1000};
  std::atomic<double> decode_ms_{0};
  std::atomic<bool> hold_worker_{false};
  std::atomic<bool> in_cost_{false};
  VideoDecoder decoder_{[this] { return now_.load(); }};
  SDL_Surface* surface_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
};

std::vector<double> Every(double first, double interval, double until) {
  std::vector<double> times;
  for (double t = first; t < until; t += interval) times.push_back(t);
  return times;
}

// Units 60 fps apart, each moved by a uniform random amount within ±spread.
std::vector<double> Jittered(double spread, double until, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> off(-spread, spread);
  std::vector<double> times;
  for (double t = 1000; t < until; t += kInterval60) times.push_back(t + off(rng));
  std::sort(times.begin(), times.end());
  return times;
}

void ExpectRising(const Shown& run) {
  ASSERT_FALSE(run.shown.empty());
  for (std::size_t i = 1; i < run.shown.size(); i++) ASSERT_GT(run.shown[i], run.shown[i - 1]) << "at " << i;
}

TEST_F(VideoPacing, TheDecoderShowsPicturesOnTheStreamsCadence) {
  struct Case {
    const char* what;
    bool smooth;
    double fps;
    Bounds bounds;
    std::vector<double> arrivals;
    std::vector<double> takes;
    // Expectations: shown pictures, drops, the largest backlog at a take.
    int min_shown, max_shown;
    std::uint32_t min_dropped, max_dropped;
    int max_lag;
  };
  // The loop runs a few ms off the arrivals' phase.
  const std::vector<double> loop60 = Every(1005, kInterval60, 3000);
  const Case cases[] = {
      // Every picture once, none dropped.
      {"steady 60 fps", true, 60, kHome, Every(1000, kInterval60, 3000), loop60, 120, 120, 0, 0, 0},
      // Two pictures land between some frames: smooth motion shows them all a
      // frame apart; without it the older one of each such pair is dropped.
      {"±7 ms jitter, smooth", true, 60, kInternet, Jittered(7, 3000, 3), loop60, 118, 120, 0, 0, 2},
      {"±7 ms jitter, plain", false, 60, kInternet, Jittered(7, 3000, 3), loop60, 60, 117, 3, 60, 1},
      // A main loop at 30 Hz: the backlog is cut down to the wanted depth
      // plus three, the older pictures dropped.
      {"loop at half the stream's rate", true, 60, kHome, Every(1000, kInterval60, 3000),
       Every(1005, 2 * kInterval60, 3000), 55, 61, 50, 64, 4},
      // fps 0 counts as 1: one picture a second, the rest dropped by the
      // depth control and the queue's limit, and nothing divides by zero.
      {"fps 0", true, 0, kHome, Every(1000, kInterval60, 3000), loop60, 2, 3, 100, 118, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(decoder_.Start(renderer_, false, false));
    decoder_.ConfigurePacing(c.smooth, c.fps, c.bounds.min_hold, c.bounds.max_hold);
    const Shown run = Script(c.arrivals, c.takes);
    ExpectRising(run);
    EXPECT_GE(static_cast<int>(run.shown.size()), c.min_shown);
    EXPECT_LE(static_cast<int>(run.shown.size()), c.max_shown);
    EXPECT_GE(run.dropped, c.min_dropped);
    EXPECT_LE(run.dropped, c.max_dropped);
    EXPECT_LE(run.worst_lag, c.max_lag);
    // Whatever was neither shown nor dropped is still waiting, at most six.
    const auto accounted = run.shown.size() + run.dropped;
    EXPECT_LE(accounted, run.submitted);
    EXPECT_GE(accounted + VideoDecoder::kMaxPictures, run.submitted);
    if (c.smooth) {
      // At most one picture per frame interval (less half a loop period).
      for (std::size_t i = 1; i < run.shown_at.size(); i++)
        EXPECT_GE(run.shown_at[i] - run.shown_at[i - 1], 1000 / std::max(c.fps, 1.0) - kInterval60) << i;
    }
  }
}

TEST_F(VideoPacing, SteadyArrivalsSettleAtTheMinimumHold) {
  decoder_.ConfigurePacing(true, 60, kHome.min_hold, kHome.max_hold);
  Script(Every(1000, kInterval60, 4000), Every(1005, kInterval60, 4000));
  EXPECT_DOUBLE_EQ(decoder_.hold_ms(), kHome.min_hold);
  // Off, the hold is none at all.
  decoder_.ConfigurePacing(false, 60, kHome.min_hold, kHome.max_hold);
  Arrive(4000);
  EXPECT_EQ(decoder_.hold_ms(), 0);
}

// After a 300 ms pause a picture is held for the full hold from its arrival
// while the buffer primes again, and the pause does not count as jitter.
TEST_F(VideoPacing, AfterAPauseThePictureWaitsItsHoldFromArrival) {
  decoder_.ConfigurePacing(true, 60, kInternet.min_hold, kInternet.max_hold);
  std::vector<double> arrivals;
  for (int i = 0; i < 60; i++) arrivals.push_back(1000 + i * kInterval60 + (i % 2 ? 10 : -10));
  const double last = arrivals.back();
  Script(arrivals, Every(1005, kInterval60, last + 60));
  const double hold = decoder_.hold_ms();
  ASSERT_GT(hold, kInterval60);  // the buffer wants two pictures
  const std::uint64_t shown = decoder_.frames_shown();

  const double resumed = last + 300;
  Arrive(resumed);
  EXPECT_DOUBLE_EQ(decoder_.hold_ms(), hold);
  now_ = resumed + hold - 1;
  EXPECT_FALSE(decoder_.TakePicture());
  now_ = resumed + hold + 1;
  EXPECT_TRUE(decoder_.TakePicture());
  EXPECT_EQ(decoder_.frames_shown(), shown + 1);
}

TEST_F(VideoPacing, TheShownPictureCarriesItsOwnStages) {
  decode_ms_ = 4;
  hold_worker_ = true;
  now_ = 100;
  EXPECT_TRUE(decoder_.Submit(kUnit, 3));
  ASSERT_TRUE(WaitFor([&] { return in_cost_.load(); }));
  // The second unit waits for the first one's decoding.
  now_ = 110;
  EXPECT_TRUE(decoder_.Submit(kUnit, 7));
  now_ = 130;
  hold_worker_ = false;
  ASSERT_TRUE(WaitFor([&] { return decoder_.decode_calls() == 2; }));
  EXPECT_DOUBLE_EQ(now_.load(), 138);
  now_ = 150;
  ASSERT_TRUE(decoder_.TakePicture());
  EXPECT_EQ(decoder_.shown_sequence(), 2);
  const VideoDecoder::Stages& s = decoder_.shown_stages();
  EXPECT_DOUBLE_EQ(s.transit, 7);
  EXPECT_DOUBLE_EQ(s.queue, 24);
  EXPECT_DOUBLE_EQ(s.decode, 4);
  EXPECT_DOUBLE_EQ(s.hold, 12);
  EXPECT_DOUBLE_EQ(decoder_.last_decode_ms(), 4);
  // The first picture was passed over, and the count is read once.
  EXPECT_EQ(decoder_.TakeDropped(), 1u);
  EXPECT_EQ(decoder_.TakeDropped(), 0u);
}

// Start begins a new run: pacing primes again and the stages are cleared,
// while smooth motion stays as configured.
TEST_F(VideoPacing, StartResetsThePacingButKeepsItsSettings) {
  decoder_.ConfigurePacing(true, 60, kInternet.min_hold, kInternet.max_hold);
  Script(Jittered(12, 2000, 5), Every(1005, kInterval60, 2000));
  ASSERT_GT(decoder_.hold_ms(), kInternet.min_hold);
  ASSERT_TRUE(decoder_.Start(renderer_, false, false));
  EXPECT_EQ(decoder_.hold_ms(), 0);
  EXPECT_EQ(decoder_.shown_stages().hold, 0);
  Arrive(5000);
  // The jitter starts again from 2 ms: the hold is the minimum.
  EXPECT_DOUBLE_EQ(decoder_.hold_ms(), kInternet.min_hold);
}

}  // namespace
