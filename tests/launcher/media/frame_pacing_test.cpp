// The smooth-motion rules over scripted arrival and main-loop times.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <vector>

#include "frame_pacing.h"

using corvane::FramePacing;

namespace {

constexpr double kInterval60 = 1000.0 / 60;

struct Bounds {
  double min_hold, max_hold;
};
constexpr Bounds kHome{3, 14};
constexpr Bounds kInternet{10, 40};

// What the decoder does with the rules: pictures queued in arrival order by
// display time, the take's drops counted and its shown picture removed.
struct PacedQueue {
  FramePacing pacing;
  std::deque<double> display;
  int dropped = 0;
  int shown = 0;

  explicit PacedQueue(Bounds bounds, bool smooth = true, double fps = 60) {
    pacing.Reset();
    pacing.ConfigurePacing(smooth, fps, bounds.min_hold, bounds.max_hold);
  }
  void Arrive(double e) { display.push_back(pacing.Schedule(e)); }
  bool Take(double o) {
    const FramePacing::Take take = pacing.TakePicture(o, display.size(), display.empty() ? 0 : display.front());
    EXPECT_LE(take.drop + (take.show ? 1 : 0), display.size());
    for (std::size_t i = 0; i < take.drop; ++i) display.pop_front();
    dropped += static_cast<int>(take.drop);
    if (take.show) {
      display.pop_front();
      shown++;
    }
    return take.show;
  }
};

}  // namespace

// Arrivals at 60 fps whose gaps are off by `deviation` in alternating
// directions, so that every sample of the jitter is exactly `deviation`.
TEST(FramePacing, HoldAndDepthFollowTheArrivalJitter) {
  struct Case {
    const char* what;
    Bounds bounds;
    double deviation;
    double hold;
    int depth;
  } cases[] = {
      {"perfectly regular, home network", kHome, 0, 3, 1},
      {"perfectly regular, internet play", kInternet, 0, 10, 1},
      {"10 ms jitter, home network: the maximum", kHome, 10, 14, 1},
      {"10 ms jitter, internet play", kInternet, 10, 25, 2},
      {"20 ms jitter, internet play: the maximum", kInternet, 20, 40, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FramePacing pacing;
    pacing.Reset();
    pacing.ConfigurePacing(true, 60, c.bounds.min_hold, c.bounds.max_hold);
    double e = 1000;
    double previous_jitter = pacing.jitter_ms();
    for (int i = 0; i < 400; ++i) {
      pacing.Schedule(e);
      if (i > 0 && c.deviation == 0) {
        EXPECT_LT(pacing.jitter_ms(), previous_jitter) << "picture " << i;
      }
      previous_jitter = pacing.jitter_ms();
      e += kInterval60 + (i % 2 == 0 ? c.deviation : -c.deviation);
    }
    EXPECT_NEAR(pacing.jitter_ms(), c.deviation, 1e-3);
    EXPECT_NEAR(pacing.hold_ms(), c.hold, 1e-3);
    EXPECT_EQ(pacing.WantedDepth(), c.depth);
  }
}

// A fixed hold of 10 ms, so that only the cadence moves the display times.
TEST(FramePacing, DisplayTimesKeepASteadyCadenceWithinTheirLimits) {
  PacedQueue q(Bounds{10, 10});
  // The first picture of a run has no cadence yet: arrival plus hold.
  q.Arrive(1000);
  EXPECT_DOUBLE_EQ(q.display.back(), 1010);
  // On time: exactly one interval later.
  q.Arrive(1000 + kInterval60);
  EXPECT_NEAR(q.display.back(), 1010 + kInterval60, 1e-9);
  // 4 ms late: pulled a twentieth of the way toward arrival plus hold.
  const double late = 1000 + 2 * kInterval60 + 4;
  q.Arrive(late);
  EXPECT_NEAR(q.display.back(), 1010 + 2 * kInterval60 + 0.2, 1e-9);
  // 100 ms late: never before its own arrival.
  const double very_late = late + 100;
  q.Arrive(very_late);
  EXPECT_DOUBLE_EQ(q.display.back(), very_late);
  // A burst 1 ms apart: the cadence runs ahead of the arrivals until it
  // meets half an interval past arrival plus hold.
  q.Arrive(very_late + 1);
  const double next = very_late + kInterval60;
  EXPECT_NEAR(q.display.back(), next + 0.05 * (very_late + 11 - next), 1e-9);
  q.Arrive(very_late + 2);
  EXPECT_NEAR(q.display.back(), very_late + 12 + kInterval60 / 2, 1e-9);
}

TEST(FramePacing, APauseOf300MsNeitherFeedsTheJitterNorHoldsTheCadence) {
  for (bool smooth : {true, false}) {
    SCOPED_TRACE(smooth ? "smooth" : "plain");
    PacedQueue q(kInternet, smooth);
    double e = 1000;
    for (int i = 0; i < 20; ++i, e += kInterval60 + (i % 2 == 0 ? 6 : -6)) q.Arrive(e);
    const double jitter = q.pacing.jitter_ms();
    const double hold = q.pacing.hold_ms();
    e += 300;
    q.Arrive(e);
    EXPECT_DOUBLE_EQ(q.pacing.jitter_ms(), jitter);
    EXPECT_DOUBLE_EQ(q.pacing.hold_ms(), hold);
    EXPECT_DOUBLE_EQ(q.display.back(), e + hold);
    if (!smooth) {
      EXPECT_EQ(hold, 0);
    }
  }
}

// One picture arrives per take, so without the depth control the queue would
// never shrink.
TEST(FramePacing, ExcessPicturesAreDroppedOldestFirst) {
  PacedQueue q(kHome);
  double o = 1000;
  for (int i = 0; i < 6; ++i) q.Arrive(o - 100 + i);
  ASSERT_EQ(q.pacing.WantedDepth(), 1);
  std::vector<std::size_t> waiting_at_take;
  std::vector<int> dropped_after;
  for (int i = 0; i < 4; ++i) {
    waiting_at_take.push_back(q.display.size());
    EXPECT_TRUE(q.Take(o));
    dropped_after.push_back(q.dropped);
    o += kInterval60;
    q.Arrive(o - 1);
  }
  EXPECT_EQ(waiting_at_take, (std::vector<std::size_t>{6, 5, 4, 4}));
  EXPECT_EQ(dropped_after, (std::vector<int>{1, 2, 2, 2}));

  // Back at the wanted depth the behind count starts again.
  q.display.resize(2);
  q.Take(o);
  EXPECT_EQ(q.pacing.behind_count(), 0);

  // Three waiting (one more than tolerated for long) on every take: the 31st
  // such take in a row drops one.
  for (int i = 0; i < 2; ++i) q.Arrive(o + i);
  for (int take = 1; take <= 31; ++take) {
    o += kInterval60;
    ASSERT_EQ(q.display.size(), 3u);
    q.Take(o);
    EXPECT_EQ(q.dropped, take == 31 ? 3 : 2) << "take " << take;
    EXPECT_EQ(q.pacing.behind_count(), take == 31 ? 0 : take);
    q.Arrive(o + 1);
  }
}

TEST(FramePacing, PrimingWaitsForTheWantedDepthOrTheFirstDisplayTime) {
  PacedQueue q(kInternet);
  double e = 1000;
  for (int i = 0; i < 200; ++i, e += kInterval60 + (i % 2 == 0 ? 10 : -10)) q.Arrive(e);
  ASSERT_EQ(q.pacing.WantedDepth(), 2);
  q.display.clear();

  // An empty queue starts priming again.
  EXPECT_FALSE(q.Take(e));
  EXPECT_TRUE(q.pacing.priming());
  q.Arrive(e);
  const double due = q.display.front();
  ASSERT_GT(due, e + 1);
  EXPECT_FALSE(q.Take(e + 1));
  EXPECT_TRUE(q.pacing.priming());
  // Its display time reached, one picture is enough.
  EXPECT_TRUE(q.Take(due));
  EXPECT_FALSE(q.pacing.priming());

  // Two pictures (the wanted depth) end priming before either is due.
  PacedQueue r(kInternet);
  r.pacing = q.pacing;
  r.display.clear();
  EXPECT_FALSE(r.Take(e + 200));
  r.Arrive(e + 300);
  r.Arrive(e + 300 + kInterval60);
  ASSERT_EQ(r.pacing.WantedDepth(), 2);
  ASSERT_GT(r.display.front(), e + 301);
  EXPECT_TRUE(r.Take(e + 301));

  // Without smooth motion an empty queue does not prime.
  PacedQueue plain(kHome, false);
  EXPECT_FALSE(plain.Take(1000));
  EXPECT_FALSE(plain.pacing.priming());
}

TEST(FramePacing, WithoutSmoothMotionTheNewestPictureIsShownAtOnce) {
  PacedQueue q(kHome, false);
  q.Arrive(1000);
  q.Arrive(1001);
  q.Arrive(1002);
  EXPECT_DOUBLE_EQ(q.display.back(), 1002);
  EXPECT_EQ(q.pacing.hold_ms(), 0);
  EXPECT_TRUE(q.Take(1003));
  EXPECT_EQ(q.dropped, 2);
  EXPECT_TRUE(q.display.empty());
  // Back to back, with no regard for the cadence.
  q.Arrive(1004);
  EXPECT_TRUE(q.Take(1005));
}

// Main loops at several rates over a 60 fps stream: a picture is shown on
// every interval, give or take one loop period, never two within one.
TEST(FramePacing, AtMostOnePicturePerFrameInterval) {
  struct Case {
    const char* what;
    double loop_ms;
    double drift_ms;  // the loop's own unevenness, alternating
  } cases[] = {
      {"loop at 240 Hz", 1000.0 / 240, 0},
      {"loop at 144 Hz", 1000.0 / 144, 0},
      {"loop at 144 Hz, uneven", 1000.0 / 144, 0.5},
      // At the stream's own rate an uneven loop must still show on every
      // take, not skip one whenever it runs a little early.
      {"loop at the stream's rate, uneven", kInterval60, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PacedQueue q(kHome);
    int arrivals = 0;
    std::vector<double> shown_at;
    int dropped_at_start = 0;
    for (int i = 0; i < 2000; ++i) {
      const double o = 1000 + kInterval60 / 2 + i * c.loop_ms + (i % 2 == 0 ? c.drift_ms : -c.drift_ms);
      while (1000 + arrivals * kInterval60 <= o) q.Arrive(1000 + arrivals++ * kInterval60);
      // The loop average starts at 0, so the first takes of an uneven loop
      // may skip a picture, which the depth control drops again within the
      // first second; the figures count from then on.
      if (o <= 2000) dropped_at_start = q.dropped;
      if (q.Take(o) && o > 2000) shown_at.push_back(o);
    }
    ASSERT_GT(shown_at.size(), 50u);
    const double slack = c.loop_ms + 2 * c.drift_ms + 1e-6;
    for (std::size_t i = 1; i < shown_at.size(); ++i) {
      const double gap = shown_at[i] - shown_at[i - 1];
      EXPECT_GE(gap, kInterval60 - slack) << "shown at " << shown_at[i];
      EXPECT_LE(gap, kInterval60 + slack) << "shown at " << shown_at[i];
    }
    EXPECT_NEAR(static_cast<double>(shown_at.size() - 1), (shown_at.back() - shown_at.front()) / kInterval60, 1);
    EXPECT_EQ(q.dropped, dropped_at_start);
  }
}

TEST(FramePacing, TheLoopAverageIgnoresIdleAndStalledIterations) {
  FramePacing pacing;
  pacing.Reset();
  pacing.ConfigurePacing(true, 60, 3, 14);
  struct Step {
    double dt;
    double average;
  } steps[] = {{0, 0}, {1, 0}, {2, 0}, {10, 0.5}, {40, 0.5}, {300, 0.5}, {39, 0.5 * 0.95 + 0.05 * 39}};
  double o = 1000;
  for (const Step& s : steps) {
    o += s.dt;
    pacing.TakePicture(o, 0, 0);
    EXPECT_DOUBLE_EQ(pacing.loop_average_ms(), s.average) << "after " << s.dt << " ms";
  }
}

TEST(FramePacing, ConfigureNormalisesItsInputsAndRestartsTheCadence) {
  struct Case {
    double fps, min_hold, max_hold;
    double interval, max_after;
  } cases[] = {
      {60, 3, 14, kInterval60, 14}, {0, 3, 14, 1000, 14}, {-30, 3, 14, 1000, 14}, {30, 10, 5, 1000.0 / 30, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fps);
    PacedQueue q(kHome);
    for (int i = 0; i < 5; ++i) q.Arrive(1000 + i * kInterval60);
    q.Take(1100);
    q.pacing.ConfigurePacing(true, c.fps, c.min_hold, c.max_hold);
    EXPECT_DOUBLE_EQ(q.pacing.frame_interval_ms(), c.interval);
    EXPECT_DOUBLE_EQ(q.pacing.max_hold_ms(), c.max_after);
    EXPECT_TRUE(q.pacing.priming());
    EXPECT_EQ(q.pacing.behind_count(), 0);
    EXPECT_EQ(q.pacing.last_present_ms(), 0);
    // No cadence to follow: the next picture goes at arrival plus hold.
    const double e = 1000 + 5 * kInterval60;
    q.Arrive(e);
    EXPECT_DOUBLE_EQ(q.display.back(), e + q.pacing.hold_ms());
  }
  // At fps 0 a hold of up to 14 ms is far below one interval.
  PacedQueue zero(kHome, true, 0);
  zero.Arrive(1000);
  EXPECT_EQ(zero.pacing.WantedDepth(), 1);
}
