// FramePacer: keeps a vertically synchronised main loop at the display's
// refresh rate when the renderer does not wait for it.
//
// Software GL, some virtual machines and remote desktops accept vertical
// sync and then return from every present at once, or wait for a clock of
// their own; the loop would draw as fast as the CPU allows (hundreds of
// frames a second on a still home screen) or faster than the display shows.
// The pacer takes over when it sees either: a present that comes back in
// well under a refresh interval, or a second in which the loop drew more
// frames than the display refreshes. From then on each iteration starts on a
// steady cadence of refresh intervals. A display whose vertical sync works
// never shows either, so the pacer never slows it.
//
// Threads: main thread only.
#pragma once

#include <chrono>

namespace corvane {

class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;
  using TimePoint = Clock::time_point;

  // Assumed when the display does not say.
  static constexpr int kDefaultRefreshHz = 60;

  // The display's refresh rate; 0 or less when it is not known. A new rate
  // (another display) is judged afresh.
  void SetRefreshRate(int hz);
  int refresh_rate() const { return hz_; }
  Duration interval() const { return interval_; }
  // True once the loop paces itself.
  bool engaged() const { return engaged_; }

  // After a present that ended at `now`: how long the loop should wait
  // before its next iteration. iteration is the time since the iteration
  // began (including the present), present the time the present itself took.
  Duration WaitAfter(TimePoint now, Duration iteration, Duration present);

 private:
  int hz_ = kDefaultRefreshHz;
  Duration interval_ = std::chrono::duration_cast<Duration>(std::chrono::seconds(1)) / kDefaultRefreshHz;
  bool engaged_ = false;
  // Frames counted since window_start_, while not engaged.
  TimePoint window_start_{};
  int window_frames_ = 0;
  // While engaged: when the next iteration is due.
  TimePoint next_{};
};

}  // namespace corvane
