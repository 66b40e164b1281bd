#include "frame_pacer.h"

namespace corvane {

namespace {
constexpr auto kRateWindow = std::chrono::seconds(1);
}  // namespace

void FramePacer::SetRefreshRate(int hz) {
  const int rate = hz > 0 ? hz : kDefaultRefreshHz;
  if (rate == hz_) return;
  hz_ = rate;
  interval_ = std::chrono::duration_cast<Duration>(std::chrono::seconds(1)) / hz_;
  engaged_ = false;
  window_start_ = {};
  window_frames_ = 0;
}

FramePacer::Duration FramePacer::WaitAfter(TimePoint now, Duration iteration, Duration present) {
  if (!engaged_) {
    // A quarter of an interval tells a present that waited for the display
    // from one that did not, whatever the frame cost to draw.
    bool fast = present < interval_ / 4 && iteration < interval_;
    if (!fast) {
      if (window_frames_ == 0) window_start_ = now;
      window_frames_++;
      const Duration elapsed = now - window_start_;
      if (elapsed >= kRateWindow) {
        // More frames than refreshes: the presents wait for something
        // other than this display. One frame of slack for the window's edges.
        fast = (window_frames_ - 1) * std::chrono::duration_cast<Duration>(kRateWindow) > (hz_ + 1) * elapsed;
        window_frames_ = 0;
      }
    }
    if (!fast) return Duration::zero();
    engaged_ = true;
    next_ = now;
  }
  // Each iteration is due one interval after the previous one was; a frame
  // that ran late starts the cadence again from now rather than hurrying the
  // next ones to catch up.
  next_ += interval_;
  if (next_ <= now) {
    next_ = now;
    return Duration::zero();
  }
  return next_ - now;
}

}  // namespace corvane
