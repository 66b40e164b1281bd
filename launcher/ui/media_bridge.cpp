#include "media_bridge.h"

#include "ostrel/media_messages.h"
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
  if (!controllers_.is_dualsense()) return "Controller connected";
  return feedback_.haptics_open() ? "DualSense · USB haptics" : "DualSense connected";
}

bool LauncherMedia::StartVideo(std::int32_t codec) {
  codec_ = codec;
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
  StartVideo(codec_);
}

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
  if (video_.frames_shown() == 0) return false;
  int w = 0, h = 0;
  SDL_GetRendererOutputSize(renderer_, &w, &h);
  video_.Draw(SDL_Rect{0, 0, w, h});
  return true;
}

UnitResult LauncherMedia::SubmitVideo(std::span<const std::uint8_t> unit, double /*transit_ms*/) {
  // A decoder that is not running takes nothing; the caller counts the unit
  // as lost.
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
