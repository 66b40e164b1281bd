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
struct SdlTextureDeleter {
  void operator()(SDL_Texture* t) const { SDL_DestroyTexture(t); }
};
struct SdlSurfaceDeleter {
  void operator()(SDL_Surface* s) const { SDL_FreeSurface(s); }
};
using SdlWindow = std::unique_ptr<SDL_Window, SdlWindowDeleter>;
using SdlRenderer = std::unique_ptr<SDL_Renderer, SdlRendererDeleter>;
using SdlTexture = std::unique_ptr<SDL_Texture, SdlTextureDeleter>;
using SdlSurface = std::unique_ptr<SDL_Surface, SdlSurfaceDeleter>;

// SDL with the font and image libraries, started with the launcher's hints;
// shut down in the reverse order on destruction.
class SdlSession {
 public:
  SdlSession() = default;
  SdlSession(const SdlSession&) = delete;
  SdlSession& operator=(const SdlSession&) = delete;
  ~SdlSession();

  // Audio, video, game controllers and events, then the font library, then
  // PNG loading. On failure logs "SDL: " (with the start-up message box) or
  // "SDL_ttf: " and the error. window_needed: a video driver that shows
  // nothing (no X11 or Wayland display) is a failure too; snapshot mode
  // draws off screen and does without.
  bool Start(bool window_needed);

 private:
  bool sdl_ = false;
  bool ttf_ = false;
  bool image_ = false;
};

}  // namespace corvane
