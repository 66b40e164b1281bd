// CommandPlay: `corvane --play NAME|ADDRESS`. Plays a linked console straight
// from the command line, as scripts and desktop shortcuts want: finds it with
// the console search, then hands it to the screens' play flow, which wakes
// it, starts the session and shows the stream with its sound and the
// controller's input. Around that flow it keeps what a command line asks
// for: a login PIN can be typed on the terminal, Escape ends the session,
// and the end is logged with its code and text.
//
// Threads: main thread only.
#pragma once

#include <SDL.h>

#include <chrono>
#include <memory>
#include <string>

#include "engine_driver.h"
#include "link_store.h"
#include "screens.h"
#include "terminal_line.h"

namespace corvane {

class CommandPlay {
 public:
  enum class State { kFinding, kPlaying, kDone };

  static constexpr auto kFindTimeout = std::chrono::seconds(30);

  CommandPlay(std::string target, EngineDriver& engine, const LinkStore& links, Screens& screens, SDL_Window* window);
  CommandPlay(const CommandPlay&) = delete;
  CommandPlay& operator=(const CommandPlay&) = delete;

  // Once the engine has answered the hello.
  void Begin();
  // Every main-loop iteration, before the frame.
  void Tick();
  // Every engine message; the screens get it from here.
  void HandleEngineMessage(const EngineMessage& msg);
  // True when the event was the command line's (Escape ending the stream).
  bool HandleEvent(const SDL_Event& e);

  State state() const { return state_; }
  bool active() const { return state_ != State::kDone; }

 private:
  void FindTarget();
  void LogSessionEnd(const EngineMessage& msg);
  void OpenPinPrompt(const EngineMessage& msg);
  void TakePin();
  // Logs the play flow's steps as the screens take them; done at idle.
  void Follow();
  void Finish(const std::string& line);

  std::string target_;
  EngineDriver& engine_;
  const LinkStore& links_;
  Screens& screens_;
  SDL_Window* window_;

  State state_ = State::kFinding;
  bool begun_ = false;
  bool end_logged_ = false;
  PlayState seen_state_ = kIdle;
  std::string name_;
  std::chrono::steady_clock::time_point begun_at_{};
  std::unique_ptr<TerminalLine> pin_prompt_;
};

}  // namespace corvane
