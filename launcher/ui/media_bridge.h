// The play screens' media path: the video decoder, the session's sound, the
// game controller and the intro chime behind the interfaces the screens use.
//
// Threads: main thread only.
#pragma once

#include <SDL.h>

#include "audio_player.h"
#include "controller_feedback.h"
#include "controller_manager.h"
#include "display_refresh.h"
#include "intro_sound.h"
#include "screens.h"
#include "services.h"
#include "video_decoder.h"

namespace corvane {

// Joins the decoder, refresh helper, audio player, controller manager and controller feedback
// behind the StreamMedia interface. Most overrides forward straight to one of these members, and
// the rest are in the source file.
class LauncherMedia : public StreamMedia {
 public:
  LauncherMedia(SDL_Renderer* renderer, const LauncherSettings* settings);

  // Controller hot-plug events; true when the event was one of those.
  bool HandleEvent(const SDL_Event& e) { return controllers_.HandleEvent(e); }

  std::string ControllerPill() const override;
  bool ControllerConnected() const override { return controllers_.has_controller(); }
  bool StartVideo(std::int32_t codec) override;
  void StopAll() override;
  void ResetVideo() override;
  void OnMessage(std::uint16_t type, const std::vector<std::uint8_t>& payload) override;
  UnitResult SubmitVideo(std::span<const std::uint8_t> unit, double transit_ms) override;
  // True when the decoder took a new picture, which the screens then draw with DrawVideo.
  bool UploadPicture() override { return video_.TakePicture(); }
  PictureStages ShownStages() const override;
  VideoFigures Figures() const override;
  // Hands over the decoder's dropped-frame count since the last call.
  std::uint32_t TakeDropped() override { return video_.TakeDropped(); }
  bool HardwareDecodesHevc() override { return video_.HardwareDecodesHevc(); }
  void ConfigurePacing(bool smooth, std::int32_t fps, PacingPath path) override;
  void MatchRefresh(std::int32_t fps) override;
  void RestoreRefresh() override;
  bool DrawVideo() override;
  PadState ReadPad() override;
  // A 57-byte report from an empty controller state, sent to the game while input is held back.
  std::array<std::uint8_t, 57> NeutralReport() const override { return ControllerReport::Empty().Serialize(); }
  void ResetFeedback(bool play_ended) override;
  void FeedbackTick() override { feedback_.Tick(); }
  int ControllerTestStep() const override { return feedback_.test_step(); }
  void StartControllerTest(double now_s) override { feedback_.StartTest(now_s); }
  bool StepControllerTest(double now_s) override { return feedback_.StepTest(now_s); }

  const VideoDecoder& video() const { return video_; }

 private:
  SDL_Renderer* renderer_;
  const LauncherSettings* settings_;
  VideoDecoder video_;
  DisplayRefresh refresh_;
  AudioPlayer audio_;
  ControllerManager controllers_;
  // Built with a reference to controllers_, which is declared first and so is already constructed.
  ControllerFeedback feedback_{controllers_};
  // Zero until StartVideo stores a codec, and kept across ResetVideo.
  std::int32_t codec_ = 0;
};

// Passes the intro sound's play and fade-out through the IntroSoundSeam interface.
class IntroChime : public IntroSoundSeam {
 public:
  void Play() override { sound_.Play(); }
  void FadeOut() override { sound_.FadeOut(); }

 private:
  IntroSound sound_;
};

}  // namespace corvane
