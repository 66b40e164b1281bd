// Owning handles for the SDL objects the shell keeps.
#pragma once

#include <SDL.h>

#include <memory>

namespace corvane {

struct SdlWindowDeleter {
  void operator()(SDL_Window* w) const { SDL_DestroyWindow(w); }
};
struct SdlRendererDeleter {
  void operator()(SDL_Renderer* r) const { SDL_DestroyRenderer(r); }
};
using SdlWindow = std::unique_ptr<SDL_Window, SdlWindowDeleter>;
using SdlRenderer = std::unique_ptr<SDL_Renderer, SdlRendererDeleter>;

// SDL itself, started with the launcher's hints; shut down on destruction.
class SdlSession {
 public:
  SdlSession() = default;
  SdlSession(const SdlSession&) = delete;
  SdlSession& operator=(const SdlSession&) = delete;
  ~SdlSession() {
    if (started_) SDL_Quit();
  }

  // Audio, video, game controllers and events. On failure logs "SDL: " and
  // the error and shows the start-up message box.
  bool Start();

 private:
  bool started_ = false;
};

}  // namespace corvane
