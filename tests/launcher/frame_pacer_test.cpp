// The main loop's own pacing when vertical sync is on but presents return at once.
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

TEST(FramePacer, WaitsOutTheRefreshOnlyWhenThePresentDidNot) {
  struct Case {
    const char* what;
    int hz;
    long iteration_us, present_us;
    long wait_us;  // -1: the rest of the interval
  } cases[] = {
      {"a present that returned at once on a still screen", 60, 2000, 300, -1},
      {"the same at 144 Hz", 144, 2000, 300, -1},
      {"an unknown refresh counts as 60 Hz", 0, 2000, 300, -1},
      {"a present that waited for the display", 60, 16600, 14000, 0},
      {"a frame that took the whole interval to draw", 60, 16400, 1000, -1},
      {"a frame slower than the refresh", 60, 21000, 500, 0},
      {"a present that waited a quarter interval or more", 60, 9000, 4200, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FramePacer p;
    p.SetRefreshRate(c.hz);
    EXPECT_EQ(p.refresh_rate(), c.hz > 0 ? c.hz : 60);
    const auto wait = p.WaitAfter(Us(c.iteration_us), Us(c.present_us));
    if (c.wait_us < 0) {
      // One frame per refresh, and never a wait into the next one.
      EXPECT_EQ(Us(c.iteration_us) + wait, p.interval());
    } else {
      EXPECT_EQ(wait, Us(c.wait_us));
    }
  }
}
