// CommandPlay: `corvane --play NAME|ADDRESS`. Plays a linked console straight
// from the command line, as scripts and desktop shortcuts want: finds it with
// the console search, wakes it from rest mode, starts the session, shows the
// stream full screen with its sound and the controller's input, answers a
// login PIN request from the terminal, and goes back to the plain frame when
// the session ends or on Escape.
//
// Threads: main thread only.
#pragma once

#include <SDL.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio_player.h"
#include "controller_manager.h"
#include "engine_driver.h"
#include "link_store.h"
#include "settings.h"
#include "stream_input.h"
#include "terminal_line.h"
#include "video_decoder.h"

namespace corvane {

class CommandPlay {
 public:
  enum class State { kFinding, kWaking, kConnecting, kStreaming, kEnding, kDone };

  static constexpr auto kWakeInterval = std::chrono::milliseconds(1000);
  static constexpr auto kKeyframeInterval = std::chrono::milliseconds(500);
  static constexpr auto kFindTimeout = std::chrono::seconds(30);
  static constexpr auto kPointerHide = std::chrono::milliseconds(1500);

  CommandPlay(std::string target, EngineDriver& engine, const LinkStore& links, const LauncherSettings& settings,
              SDL_Window* window, SDL_Renderer* renderer);
  CommandPlay(const CommandPlay&) = delete;
  CommandPlay& operator=(const CommandPlay&) = delete;
  ~CommandPlay();

  // Once the engine has answered the hello.
  void Begin();
  // Every main-loop iteration, before drawing.
  void Tick();
  void HandleEngineMessage(const EngineMessage& msg);
  // True when the event was the stream's (keys, controller devices).
  bool HandleEvent(const SDL_Event& e);
  // Between the frame's clear and its present.
  void Draw();
  // The launcher is closing: stop a running session first.
  void Stop();

  State state() const { return state_; }
  bool active() const { return state_ != State::kDone; }
  bool streaming() const { return state_ == State::kStreaming; }

 private:
  struct Found {
    std::string address;
    bool is_ps5 = true;
    LinkedConsole link;
  };

  void OnConsolesFound(const EngineMessage& msg);
  void OnSessionState(const EngineMessage& msg);
  void OnVideo(const EngineMessage& msg);
  void OnPinRequest(const EngineMessage& msg);
  void SendWake();
  void StartSession();
  void EndSession(const std::string& why);
  void Finish(const std::string& line);
  void PollController();
  void TakePin();
  void Send(OutgoingMessage& msg);

  std::string target_;
  EngineDriver& engine_;
  const LinkStore& links_;
  const LauncherSettings& settings_;
  SDL_Window* window_;
  SDL_Renderer* renderer_;

  State state_ = State::kFinding;
  bool begun_ = false;
  std::optional<Found> found_;
  std::string name_;
  std::chrono::steady_clock::time_point state_since_{};
  std::chrono::steady_clock::time_point last_wake_{};
  std::chrono::steady_clock::time_point start_sent_{};
  std::chrono::steady_clock::time_point last_keyframe_request_{};
  std::chrono::steady_clock::time_point last_mouse_motion_{};
  bool video_damaged_ = false;
  bool menu_requested_ = false;

  VideoDecoder video_;
  AudioPlayer audio_;
  ControllerManager controllers_;
  MenuChord chord_;
  std::unique_ptr<TerminalLine> pin_prompt_;
};

}  // namespace corvane
