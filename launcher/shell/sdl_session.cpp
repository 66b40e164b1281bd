#include <SDL_image.h>
#include <SDL_ttf.h>

#include <string>

#include "log.h"
#include "sdl_handles.h"

namespace corvane {

SdlSession::~SdlSession() {
  if (image_) IMG_Quit();
  if (ttf_) TTF_Quit();
  if (sdl_) SDL_Quit();
}

namespace {

// Drivers that draw nowhere a person can see. Without a display SDL falls
// back to them, and the launcher would run on unseen, drawing as fast as the
// CPU allows.
bool DrawsNowhere(const char* driver) {
  if (!driver) return true;
  const std::string name = driver;
  return name == "offscreen" || name == "dummy" || name == "evdev";
}

}  // namespace

bool SdlSession::Start(bool window_needed) {
  SDL_SetMainReady();
  // The launcher handles SIGINT and SIGTERM itself, with its own shutdown order.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI_PS5_RUMBLE, "1");
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  SDL_SetHint("SDL_WINDOWS_DPI_AWARENESS", "permonitorv2");
  if (SDL_Init(SDL_INIT_AUDIO | SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS) != 0) {
    LogErrorLine(std::string("SDL: ") + SDL_GetError());
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "CORVANE", "CORVANE could not start the display.", nullptr);
    return false;
  }
  sdl_ = true;
  if (window_needed && DrawsNowhere(SDL_GetCurrentVideoDriver())) {
    LogErrorLine("CORVANE needs a display: no X11 or Wayland display was found.");
    return false;
  }
  if (TTF_Init() != 0) {
    LogErrorLine(std::string("SDL_ttf: ") + TTF_GetError());
    return false;
  }
  ttf_ = true;
  image_ = (IMG_Init(IMG_INIT_PNG) & IMG_INIT_PNG) != 0;
  return true;
}

}  // namespace corvane
