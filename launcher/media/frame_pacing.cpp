#include "frame_pacing.h"

#include <algorithm>
#include <cmath>

namespace corvane {

namespace {

// Arrivals or takes further apart than this are a pause (a stall, a menu, a
// reconnect), not jitter: they neither feed the average nor hold the cadence.
constexpr double kGapMs = 250;
// Weight of each new sample in the smoothed jitter and loop period.
constexpr double kSmoothing = 0.05;
// How far each display time is pulled from the steady cadence toward its
// arrival plus hold, so that the cadence follows a drifting stream clock.
constexpr double kPull = 0.05;
constexpr double kHoldPerJitter = 2.5;
constexpr int kMaxDepth = 3;
// Pictures beyond the wanted depth that are tolerated before the oldest is
// dropped at once, and the takes for which one extra is tolerated.
constexpr std::size_t kDropAbove = 3;
constexpr int kBehindLimit = 30;

}  // namespace

void FramePacing::ConfigurePacing(bool smooth, double fps, double min_hold_ms, double max_hold_ms) {
  smooth_ = smooth;
  min_hold_ms_ = min_hold_ms;
  max_hold_ms_ = std::max(max_hold_ms, min_hold_ms);
  frame_interval_ms_ = 1000.0 / (fps <= 0 ? 1.0 : fps);
  last_scheduled_ms_ = 0;
  last_present_ms_ = 0;
  behind_count_ = 0;
  priming_ = true;
}

void FramePacing::Reset() {
  jitter_ms_ = 2.0;
  hold_ms_ = 0;
  last_decoded_ms_ = 0;
  last_scheduled_ms_ = 0;
  last_present_ms_ = 0;
  last_take_ms_ = 0;
  loop_average_ms_ = 0;
  priming_ = true;
  behind_count_ = 0;
}

double FramePacing::Schedule(double arrival_ms) {
  const double e = arrival_ms;
  if (last_decoded_ms_ > 0 && e - last_decoded_ms_ < kGapMs) {
    jitter_ms_ = (1 - kSmoothing) * jitter_ms_ + kSmoothing * std::abs(e - last_decoded_ms_ - frame_interval_ms_);
  }
  last_decoded_ms_ = e;

  double display_ms = e;
  if (!smooth_) {
    hold_ms_ = 0;
  } else {
    hold_ms_ = std::clamp(kHoldPerJitter * jitter_ms_, min_hold_ms_, max_hold_ms_);
    const double target = e + hold_ms_;
    if (last_scheduled_ms_ > 0 && e - last_scheduled_ms_ < kGapMs) {
      const double next = last_scheduled_ms_ + frame_interval_ms_;
      const double pulled = next + kPull * (target - next);
      display_ms = std::clamp(pulled, e, target + frame_interval_ms_ / 2);
    } else {
      display_ms = target;
    }
  }
  last_scheduled_ms_ = display_ms;
  return display_ms;
}

int FramePacing::WantedDepth() const {
  return std::clamp(static_cast<int>(std::ceil(hold_ms_ / frame_interval_ms_)), 1, kMaxDepth);
}

FramePacing::Take FramePacing::TakePicture(double now_ms, std::size_t waiting, double oldest_display_ms) {
  const double o = now_ms;
  // Outside (2, 40) ms the loop was idle or stalled; such periods would skew
  // the average that the cadence check leaves room for.
  if (last_take_ms_ > 0 && o - last_take_ms_ > 2 && o - last_take_ms_ < 40) {
    loop_average_ms_ = (1 - kSmoothing) * loop_average_ms_ + kSmoothing * (o - last_take_ms_);
  }
  last_take_ms_ = o;

  Take take;
  if (waiting == 0) {
    priming_ = smooth_;
    return take;
  }
  if (!smooth_) {
    take.drop = waiting - 1;
    take.show = true;
    NotePresent(o);
    return take;
  }

  const auto depth = static_cast<std::size_t>(WantedDepth());
  if (priming_) {
    if (waiting < depth && oldest_display_ms > o) return take;
    priming_ = false;
  }
  // A loop faster than the stream would otherwise show pictures back to
  // back; half a loop period of slack keeps a loop at the stream's own rate
  // from missing its turn.
  if (last_present_ms_ > 0 && o - last_present_ms_ < frame_interval_ms_ - loop_average_ms_ / 2) return take;

  if (waiting > depth + 1) {
    behind_count_++;
    if (behind_count_ > kBehindLimit || waiting > depth + kDropAbove) {
      behind_count_ = 0;
      take.drop = 1;
    }
  } else {
    behind_count_ = 0;
  }
  take.show = true;
  NotePresent(o);
  return take;
}

// The nominal time of this present: on a steady run it advances by one frame
// interval, so that a late loop iteration does not push the whole cadence
// later; after a break it starts again from now.
void FramePacing::NotePresent(double now_ms) {
  if (last_present_ms_ > 0 && now_ms - last_present_ms_ < 2 * frame_interval_ms_) {
    last_present_ms_ = std::max(now_ms - loop_average_ms_, last_present_ms_ + frame_interval_ms_);
  } else {
    last_present_ms_ = now_ms;
  }
}

}  // namespace corvane
