#include "media_bridge.h"

#include "ostrel/messages.h"
#include "ostrel/wire.h"

namespace corvane {

using ostrel::Msg;

LauncherMedia::LauncherMedia(SDL_Renderer* renderer, const LauncherSettings* settings)
    : renderer_(renderer), settings_(settings) {
  controllers_.OpenFirst();
}

std::string LauncherMedia::ControllerPill() const {
  if (!controllers_.has_controller()) return "No controller";
  return controllers_.is_dualsense() ? "DualSense connected" : "Controller connected";
}

bool LauncherMedia::StartVideo(std::int32_t codec) {
  codec_ = codec;
  return video_.Start(renderer_, codec == kCodecHevc, settings_ && settings_->hardware_decode);
}

void LauncherMedia::StopAll() {
  video_.Stop();
  audio_.Close();
  controllers_.Rumble(0, 0);
}

void LauncherMedia::ResetVideo() {
  video_.Stop();
  StartVideo(codec_);
}

void LauncherMedia::OnMessage(std::uint16_t type, const std::vector<std::uint8_t>& payload) {
  ostrel::PayloadReader r(payload);
  switch (static_cast<Msg>(type)) {
    case Msg::AudioFormat: {
      const std::uint32_t channels = r.u32();
      const std::uint32_t rate = r.u32();
      if (r.ok()) audio_.OpenFormat(channels, rate);
      return;
    }
    case Msg::AudioSamples: audio_.Queue(payload); return;
    case Msg::Rumble: {
      const std::uint8_t left = r.u8();
      const std::uint8_t right = r.u8();
      if (r.ok()) controllers_.Rumble(left, right);
      return;
    }
    case Msg::FeedbackIntensity: {
      const std::uint8_t haptics = r.u8();
      const std::uint8_t triggers = r.u8();
      if (r.ok()) controllers_.SetIntensities(haptics, triggers);
      return;
    }
    default: return;
  }
}

bool LauncherMedia::DrawVideo() {
  if (video_.frames_shown() == 0) return false;
  int w = 0, h = 0;
  SDL_GetRendererOutputSize(renderer_, &w, &h);
  video_.Draw(SDL_Rect{0, 0, w, h});
  return true;
}

UnitResult LauncherMedia::SubmitVideo(std::span<const std::uint8_t> unit) {
  // A decoder that failed to restart takes nothing; asking the console for
  // keyframes would not bring the picture back.
  if (!video_.running()) return UnitResult::kNoDecoder;
  return video_.Submit(unit) ? UnitResult::kQueued : UnitResult::kDataLost;
}

PadState LauncherMedia::ReadPad() {
  PadState p;
  ControllerReport report;
  p.connected = controllers_.has_controller();
  p.changed = controllers_.Poll(report);
  p.buttons = report.buttons;
  p.report = report.Serialize();
  return p;
}

}  // namespace corvane
