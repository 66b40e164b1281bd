// FramePacing: when each decoded picture is due on screen and which waiting
// picture a rendered frame shows, for smooth motion.
//
// With smooth motion on, pictures get display times on a steady cadence of
// one frame interval, a few milliseconds behind their arrival; the delay (the
// hold) follows the measured arrival jitter within the play's bounds, and the
// main loop shows at most one picture per frame interval. With it off, every
// rendered frame shows the newest picture at once.
//
// Pure logic: no clock, no threads, no pictures. Times are milliseconds from
// one monotonic clock, passed in by the caller; the owner keeps its pictures
// in arrival order beside their display times and applies the decisions.
// Not thread-safe: the owner guards it with the lock that covers its queue.
#pragma once

#include <cstddef>

namespace corvane {

class FramePacing {
 public:
  // What one rendered frame does with the waiting pictures: drop this many of
  // the oldest (they count as dropped), then show the next oldest if `show`.
  struct Take {
    std::size_t drop = 0;
    bool show = false;
  };

  // At play start and whenever smooth motion is toggled. fps <= 0 counts as
  // 1; a maximum hold below the minimum is raised to it.
  void ConfigurePacing(bool smooth, double fps, double min_hold_ms, double max_hold_ms);

  // At the start of a run, with the picture queue empty.
  void Reset();

  // A picture decoded at `arrival_ms`: returns its display time and updates
  // the jitter and the hold.
  double Schedule(double arrival_ms);

  // Once per rendered frame at `now_ms`, with `waiting` pictures queued and
  // the oldest due at `oldest_display_ms` (ignored when none wait).
  Take TakePicture(double now_ms, std::size_t waiting, double oldest_display_ms);

  // The number of pictures the buffer aims to hold, from the current hold.
  int WantedDepth() const;

  bool smooth() const { return smooth_; }
  double frame_interval_ms() const { return frame_interval_ms_; }
  double min_hold_ms() const { return min_hold_ms_; }
  double max_hold_ms() const { return max_hold_ms_; }
  double jitter_ms() const { return jitter_ms_; }
  double hold_ms() const { return hold_ms_; }
  double loop_average_ms() const { return loop_average_ms_; }
  double last_present_ms() const { return last_present_ms_; }
  bool priming() const { return priming_; }
  int behind_count() const { return behind_count_; }

 private:
  void NotePresent(double now_ms);

  bool smooth_ = false;
  double frame_interval_ms_ = 1000.0;
  double min_hold_ms_ = 0;
  double max_hold_ms_ = 0;
  double jitter_ms_ = 2.0;
  double hold_ms_ = 0;
  double last_decoded_ms_ = 0;
  double last_scheduled_ms_ = 0;
  double last_present_ms_ = 0;
  double last_take_ms_ = 0;
  double loop_average_ms_ = 0;
  bool priming_ = true;
  int behind_count_ = 0;
};

}  // namespace corvane
