// FramePacer: keeps a vertically synchronised main loop at the display's
// refresh rate when the renderer does not wait for it.
//
// Software GL, some virtual machines and remote desktops accept vertical
// sync and then return from every present at once; the loop would draw as
// fast as the CPU allows (hundreds of frames a second on a still home
// screen). A present that comes back in well under a refresh interval did
// not wait, so the loop waits out the rest of the interval itself. A present
// that waits leaves nothing to wait for: the pacer never slows a display
// whose vertical sync works.
//
// Threads: main thread only.
#pragma once

#include <chrono>

namespace corvane {

class FramePacer {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Assumed when the display does not say.
  static constexpr int kDefaultRefreshHz = 60;

  // The display's refresh rate; 0 or less when it is not known.
  void SetRefreshRate(int hz);
  int refresh_rate() const { return hz_; }
  Duration interval() const { return interval_; }

  // After a present: how long the loop should wait before its next
  // iteration. iteration is the time since the iteration began (including
  // the present), present the time the present itself took.
  Duration WaitAfter(Duration iteration, Duration present) const;

 private:
  int hz_ = kDefaultRefreshHz;
  Duration interval_ = std::chrono::duration_cast<Duration>(std::chrono::seconds(1)) / kDefaultRefreshHz;
};

}  // namespace corvane
