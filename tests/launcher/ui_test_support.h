// An off-screen renderer for interface tests: SDL with the dummy video
// driver, the font library and a software renderer drawing into a surface.
#pragma once

#include <SDL.h>
#include <SDL_image.h>
#include <SDL_ttf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace ui_test {

// Owns one 32-bit ABGR surface and a software renderer that draws into it. get() stays null when
// SDL, the font library, the surface or the renderer could not be set up, so a test should check
// it before drawing.
class OffscreenRenderer {
 public:
  OffscreenRenderer(int w, int h) {
    // The last argument 0 keeps a video driver already set in the environment, so dummy is only
    // the default.
    setenv("SDL_VIDEODRIVER", "dummy", 0);
    if (SDL_Init(SDL_INIT_VIDEO) != 0 || TTF_Init() != 0) return;
    IMG_Init(IMG_INIT_PNG);
    surface_ = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ABGR8888);
    if (surface_) renderer_ = SDL_CreateSoftwareRenderer(surface_);
  }
  // Frees the renderer before the surface it draws into. It quits the image, font and SDL
  // libraries even when the constructor returned early.
  ~OffscreenRenderer() {
    if (renderer_) SDL_DestroyRenderer(renderer_);
    if (surface_) SDL_FreeSurface(surface_);
    IMG_Quit();
    TTF_Quit();
    SDL_Quit();
  }
  SDL_Renderer* get() const { return renderer_; }
  SDL_Surface* surface() const { return surface_; }

 private:
  SDL_Surface* surface_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
};

inline SDL_Event Key(SDL_Keycode k, Uint16 mod = 0) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.keysym.sym = k;
  e.key.keysym.mod = mod;
  return e;
}

inline SDL_Event Typed(const char* text) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  // At most one byte less than the buffer is copied, and the zeroed event supplies the terminator,
  // so longer text is cut off.
  std::strncpy(e.text.text, text, sizeof(e.text.text) - 1);
  return e;
}

inline SDL_Event Pad(Uint8 button) {
  SDL_Event e{};
  e.type = SDL_CONTROLLERBUTTONDOWN;
  e.cbutton.button = button;
  return e;
}

// Any type other than SDL_MOUSEMOTION is filled in as a left-button event, so pass the button-down
// or button-up type for clicks.
inline SDL_Event Mouse(Uint32 type, int x, int y) {
  SDL_Event e{};
  e.type = type;
  if (type == SDL_MOUSEMOTION) {
    e.motion.x = x;
    e.motion.y = y;
  } else {
    e.button.button = SDL_BUTTON_LEFT;
    e.button.x = x;
    e.button.y = y;
  }
  return e;
}

}  // namespace ui_test
