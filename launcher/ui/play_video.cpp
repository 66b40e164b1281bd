// The play flow's share of the picture: the engine's video messages, the
// damage mark that asks the console for a keyframe, and the session's video
// totals behind the frame rate and bitrate.
#include "ostrel/media_messages.h"
#include "ostrel/messages.h"
#include "ostrel/wire.h"
#include "platform/clock.h"
#include "screens.h"

namespace corvane {

using ostrel::Msg;
using ostrel::msg_type;

namespace {
constexpr std::int64_t kKeyframeEveryMs = 500;
constexpr std::int64_t kRateWindowMs = 1000;
}  // namespace

void Screens::OnVideoFrame(const std::vector<std::uint8_t>& payload) {
  const auto frame = ostrel::read_video_frame(payload);
  if (!frame) return;
  const std::span<const std::uint8_t> unit = frame->bytes;
  if (frame->frames_lost > 0) {
    video_.frames_lost += static_cast<std::uint64_t>(frame->frames_lost);
    // The engine already pointed a recovered frame at a picture the decoder
    // has, so the console need not send a keyframe for it.
    if (!frame->recovered) video_damaged_ = true;
  }
  video_.bytes_received += unit.size();
  if (unit.empty()) return;
  // The engine stamps the hand-over with this machine's monotonic clock; a
  // stamp from the future (a cloud bridge's own clock) counts as no transit.
  const std::uint64_t now_ns = platform::monotonic_ns();
  const double transit_ms = frame->receive_time > 0 && frame->receive_time <= now_ns
                                ? static_cast<double>(now_ns - frame->receive_time) / 1e6
                                : 0;
  switch (svc_.media->SubmitVideo(unit, transit_ms)) {
    case UnitResult::kQueued: video_.frames_received++; break;
    // A decoder that is not running loses the unit as surely as a full
    // queue does, and needs a keyframe once it runs again.
    case UnitResult::kDataLost:
    case UnitResult::kNoDecoder: video_damaged_ = true; break;
  }
}

void Screens::RequestKeyframeIfDamaged(std::int64_t now) {
  // The mark stays until a request goes out: damage within 500 ms of the last
  // request is asked for once the 500 ms have passed.
  if (!video_damaged_ || now - last_keyframe_ms_ < kKeyframeEveryMs) return;
  if (env_.engine && !env_.snapshot) env_.engine->host().SendEmpty(msg_type(Msg::KeyframeRequest));
  last_keyframe_ms_ = now;
  video_damaged_ = false;
}

void Screens::UpdateVideoRates(std::int64_t now) {
  if (now - second_start_ms_ < kRateWindowMs) return;
  if (second_start_ms_ > 0 && !env_.snapshot) {
    const double secs = static_cast<double>(now - second_start_ms_) / 1000.0;
    fps_ = static_cast<double>(video_.frames_received - video_at_second_.frames_received) / secs;
    mbps_ = static_cast<double>(video_.bytes_received - video_at_second_.bytes_received) * 8 / 1e6 / secs;
  }
  video_at_second_ = video_;
  second_start_ms_ = now;
}

}  // namespace corvane
