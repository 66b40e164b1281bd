// The play flow's share of the picture: the engine's video messages, the
// damage mark that asks the console for a keyframe, the session's video
// totals, and what the quality advisor measures of every frame.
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
}  // namespace

void Screens::OnVideoFrame(const std::vector<std::uint8_t>& payload) {
  const auto frame = ostrel::read_video_frame(payload);
  if (!frame) return;
  const std::span<const std::uint8_t> unit = frame->bytes;
  // The advisor's order: the lost frames and the bytes first, the decode
  // time and the acceptance once the decoder has had the unit.
  advisor_.OnFrameArrived(frame->frames_lost, frame->recovered, unit.size());
  if (frame->frames_lost > 0) {
    video_.frames_lost += static_cast<std::uint64_t>(frame->frames_lost);
    // The engine already pointed a recovered frame at a picture the decoder
    // has, so the console need not send a keyframe for it.
    if (!frame->recovered) video_damaged_ = true;
  }
  video_.bytes_received += unit.size();
  if (unit.empty()) return;
  // The engine stamps the hand-over with this machine's monotonic clock in
  // nanoseconds; the cloud bridge stamps it with the same clock in
  // microseconds. A stamp from the future counts as no transit.
  const std::uint64_t now_ns = platform::monotonic_ns();
  const std::uint64_t stamp_ns = cloud_active_ ? frame->receive_time * 1000 : frame->receive_time;
  const double transit_ms = stamp_ns > 0 && stamp_ns <= now_ns ? static_cast<double>(now_ns - stamp_ns) / 1e6 : 0;
  const UnitResult result = svc_.media->SubmitVideo(unit, transit_ms);
  advisor_.OnFrameSubmitted(svc_.media->Figures().last_decode_ms, result == UnitResult::kQueued);
  switch (result) {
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
  SendEmpty(Msg::KeyframeRequest);
  last_keyframe_ms_ = now;
  video_damaged_ = false;
}

void Screens::MeasureFrame(bool shown, double dt, double previous_picture_ms) {
  if (screen_ != kStream || play_state_ != kStreaming) {
    advisor_.ResetWindow();
    present_pending_ = false;
    return;
  }
  // The present stage of a picture is the upload, draw and present phases of
  // the loop iteration that showed it, complete only once that iteration has
  // presented: it is noted one frame later.
  if (present_pending_) advisor_.NotePresent(previous_picture_ms);
  present_pending_ = shown;
  StreamAdvisor::FrameContext ctx;
  ctx.now_ms = static_cast<double>(NowMs());
  ctx.fps_setting = env_.settings->fps;
  ctx.remote = target_.internet || target_.cloud;
  ctx.wifi = wifi_description_;
  ctx.hold_ms = svc_.media->Figures().hold_ms;
  ctx.take_dropped = [this] { return svc_.media->TakeDropped(); };
  advisor_.OnRenderedFrame(ctx, shown, shown ? svc_.media->ShownStages() : PictureStages{}, dt);
}

}  // namespace corvane
