// The main loop's own pacing when vertical sync is on but presents do not
// wait for the display.
#include <gtest/gtest.h>

#include "frame_pacer.h"

using corvane::FramePacer;
using std::chrono::duration_cast;
using std::chrono::microseconds;

namespace {

FramePacer::Duration Us(long us) {
  return duration_cast<FramePacer::Duration>(microseconds(us));
}

}  // namespace

// A main loop of several seconds on a scripted clock: each iteration draws
// for `draw_us`, then presents; the present takes `present_us`, or, with a
// cadence, waits for the next tick of a clock of that period (what a real
// display's vertical sync, or a virtual display's own timer, does).
TEST(FramePacer, TheLoopDrawsNoMoreFramesThanTheDisplayShows) {
  struct Case {
    const char* what;
    int hz;
    long draw_us, present_us;
    long cadence_us;          // 0: the present takes present_us
    double min_fps, max_fps;  // over the last two seconds
    bool engaged;
  } cases[] = {
      {"presents that return at once on a still screen", 60, 1500, 300, 0, 59, 60.5, true},
      {"the same at 144 Hz", 144, 1500, 300, 0, 143, 144.5, true},
      {"an unknown refresh counts as 60 Hz", 0, 1500, 300, 0, 59, 60.5, true},
      // Two clocks beat against each other: some frames wait a tick more.
      {"presents that wait for a clock faster than the display", 60, 3000, 0, 15900, 50, 60.5, true},
      {"working vertical sync at 60 Hz", 60, 3000, 0, 16667, 59.5, 60.5, false},
      {"working vertical sync at 144 Hz", 144, 2000, 0, 6944, 143.5, 144.5, false},
      {"frames slower than the refresh", 60, 21000, 500, 0, 45, 48, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FramePacer p;
    p.SetRefreshRate(c.hz);
    EXPECT_EQ(p.refresh_rate(), c.hz > 0 ? c.hz : 60);
    FramePacer::TimePoint t{};
    int late_frames = 0;
    const auto end = t + std::chrono::seconds(5);
    const auto measure_from = t + std::chrono::seconds(3);
    while (t < end) {
      const auto start = t;
      t += Us(c.draw_us);
      const auto present_start = t;
      if (c.cadence_us > 0) {
        const long now_us = std::chrono::duration_cast<microseconds>(t.time_since_epoch()).count();
        t += Us(c.cadence_us - now_us % c.cadence_us);
      } else {
        t += Us(c.present_us);
      }
      t += p.WaitAfter(t, t - start, t - present_start);
      if (start >= measure_from) late_frames++;
    }
    EXPECT_LE(late_frames / 2.0, c.max_fps);
    EXPECT_GE(late_frames / 2.0, c.min_fps);
    EXPECT_EQ(p.engaged(), c.engaged);
  }
}

TEST(FramePacer, AnotherDisplayIsJudgedAfresh) {
  FramePacer p;
  p.SetRefreshRate(60);
  FramePacer::TimePoint t{};
  EXPECT_GT(p.WaitAfter(t + Us(2000), Us(2000), Us(100)), FramePacer::Duration::zero());
  EXPECT_TRUE(p.engaged());
  p.SetRefreshRate(60);
  EXPECT_TRUE(p.engaged());
  p.SetRefreshRate(120);
  EXPECT_FALSE(p.engaged());
  EXPECT_EQ(p.interval(), duration_cast<FramePacer::Duration>(std::chrono::seconds(1)) / 120);
}
