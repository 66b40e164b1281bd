/*
 * Runs the media side of a play session for the screens. Video units go to the decoder along with
 * their transit time. Engine messages are split between the audio player, controller rumble and
 * controller feedback, and pad polls become serialized reports. The codec given to StartVideo is
 * remembered so ResetVideo can restart the decoder the same way. Pacing gets hold bounds that
 * depend on the network path. Settings may be null, and every use of them checks for that first.
 */
#include "media_bridge.h"

#include "ostrel/media_messages.h"
#include "ostrel/messages.h"
#include "ostrel/wire.h"

namespace corvane {

using ostrel::Msg;

namespace {

// Lower and upper hold time in milliseconds that the decoder's pacing may use for one network
// path.
struct HoldBounds {
  double min_ms, max_ms;
};

// Further consoles need a deeper buffer: their arrival jitter is larger.
HoldBounds HoldBoundsFor(PacingPath path) {
  switch (path) {
    case PacingPath::kHome: return {3, 14};
    case PacingPath::kInternet: return {10, 40};
    case PacingPath::kCloudWebsite: return {10, 70};
  }
  // Reached only for a value outside the three listed paths, which gets the home bounds.
  return {3, 14};
}

}  // namespace

LauncherMedia::LauncherMedia(SDL_Renderer* renderer, const LauncherSettings* settings)
    : renderer_(renderer), settings_(settings), refresh_(renderer ? SDL_RenderGetWindow(renderer) : nullptr) {
  controllers_.OpenFirst();
}

std::string LauncherMedia::ControllerPill() const {
  if (!controllers_.has_controller()) return "No controller";
  if (!controllers_.is_dualsense()) return "Controller connected";
  // A DualSense gets a longer label when the feedback side has its USB haptics open.
  return feedback_.haptics_open() ? "DualSense · USB haptics" : "DualSense connected";
}

bool LauncherMedia::StartVideo(std::int32_t codec) {
  codec_ = codec;
  // The codec is stored before starting, so ResetVideo reuses it even if this start fails.
  // Hardware decoding is asked for only when settings exist and enable it.
  return video_.Start(renderer_, codec == kCodecHevc, settings_ && settings_->hardware_decode);
}

void LauncherMedia::StopAll() {
  video_.Stop();
  audio_.Close();
}

void LauncherMedia::ResetFeedback(bool play_ended) {
  if (play_ended)
    feedback_.EndOfPlay();
  else
    feedback_.StartOfPlay();
}

void LauncherMedia::ResetVideo() {
  video_.Stop();
  // The result of the restart is dropped here; a decoder that failed to start makes later
  // SubmitVideo calls return kNoDecoder.
  StartVideo(codec_);
}

// Only audio format, audio samples and rumble are handled here; every other message type goes to
// the controller feedback. An unreadable format or rumble payload is dropped without effect.
void LauncherMedia::OnMessage(std::uint16_t type, const std::vector<std::uint8_t>& payload) {
  switch (static_cast<Msg>(type)) {
    case Msg::AudioFormat: {
      if (const auto format = ostrel::read_audio_format(payload)) audio_.OpenFormat(format->channels, format->rate);
      return;
    }
    case Msg::AudioSamples: audio_.Queue(payload); return;
    case Msg::Rumble: {
      if (const auto rumble = ostrel::read_rumble(payload)) controllers_.Rumble(rumble->left, rumble->right);
      return;
    }
    default: feedback_.OnMessage(type, payload); return;
  }
}

bool LauncherMedia::DrawVideo() {
  // False until the decoder has shown a frame, so the caller knows nothing was drawn.
  if (video_.frames_shown() == 0) return false;
  int w = 0, h = 0;
  SDL_GetRendererOutputSize(renderer_, &w, &h);
  // The picture is stretched to the renderer's whole output size.
  video_.Draw(SDL_Rect{0, 0, w, h});
  return true;
}

UnitResult LauncherMedia::SubmitVideo(std::span<const std::uint8_t> unit, double transit_ms) {
  // A decoder that is not running takes nothing; the caller counts the unit
  // as lost.
  if (!video_.running()) return UnitResult::kNoDecoder;
  // A running decoder that refuses the unit yields kDataLost, which the caller treats as damage.
  return video_.Submit(unit, transit_ms) ? UnitResult::kQueued : UnitResult::kDataLost;
}

PictureStages LauncherMedia::ShownStages() const {
  const VideoDecoder::Stages& s = video_.shown_stages();
  return {s.transit, s.queue, s.decode, s.hold};
}

VideoFigures LauncherMedia::Figures() const {
  VideoFigures f;
  f.width = video_.texture_width();
  f.height = video_.texture_height();
  f.hevc = codec_ == kCodecHevc;
  f.hardware = video_.hardware();
  f.last_decode_ms = video_.last_decode_ms();
  f.hold_ms = video_.hold_ms();
  return f;
}

void LauncherMedia::ConfigurePacing(bool smooth, std::int32_t fps, PacingPath path) {
  const HoldBounds bounds = HoldBoundsFor(path);
  // For example, internet play at 60 fps with smoothing on gives the decoder a hold window of 10
  // to 40 ms.
  video_.ConfigurePacing(smooth, fps, bounds.min_ms, bounds.max_ms);
}

void LauncherMedia::MatchRefresh(std::int32_t fps) {
  // Refresh matching happens only when smooth motion is enabled in the settings.
  if (settings_ && settings_->smooth_motion) refresh_.Match(fps, settings_->fullscreen);
}

void LauncherMedia::RestoreRefresh() {
  // With no settings, the restore behaves as if fullscreen were on.
  refresh_.Restore(!settings_ || settings_->fullscreen);
}

PadState LauncherMedia::ReadPad() {
  PadState p;
  ControllerReport report;
  p.connected = controllers_.has_controller();
  // Poll fills the report and says whether it changed; the report is serialized even when nothing
  // changed.
  p.changed = controllers_.Poll(report);
  p.buttons = report.buttons;
  p.report = report.Serialize();
  return p;
}

}  // namespace corvane
