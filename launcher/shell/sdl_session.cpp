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

bool SdlSession::Start() {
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
  if (TTF_Init() != 0) {
    LogErrorLine(std::string("SDL_ttf: ") + TTF_GetError());
    return false;
  }
  ttf_ = true;
  image_ = (IMG_Init(IMG_INIT_PNG) & IMG_INIT_PNG) != 0;
  return true;
}

}  // namespace corvane
