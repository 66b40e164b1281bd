#include "frame_pacer.h"

namespace corvane {

void FramePacer::SetRefreshRate(int hz) {
  hz_ = hz > 0 ? hz : kDefaultRefreshHz;
  interval_ = std::chrono::duration_cast<Duration>(std::chrono::seconds(1)) / hz_;
}

FramePacer::Duration FramePacer::WaitAfter(Duration iteration, Duration present) const {
  // A quarter of an interval tells a present that waited for the display
  // from one that did not, whatever the frame cost to draw. Only the rest of
  // this iteration's interval is waited: a wait never reaches into the next
  // refresh, so a display whose vertical sync works loses no frame.
  if (present >= interval_ / 4 || iteration >= interval_) return Duration::zero();
  return interval_ - iteration;
}

}  // namespace corvane
