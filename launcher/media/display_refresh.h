// DisplayRefresh: while a stream plays with smooth motion in full screen, the
// display runs at a refresh that is a multiple of the stream's frame rate,
// and at the desktop's again afterwards.
//
// Refusals by the display are logged and play goes on at the desktop's
// refresh. Threads: main thread only (SDL's window calls).
#pragma once

#include <SDL.h>

namespace corvane {

class DisplayRefresh {
 public:
  explicit DisplayRefresh(SDL_Window* window) : window_(window) {}

  // At most one switch stands at a time: a second match before the restore
  // changes nothing. Only a window in full screen is switched. `fullscreen`
  // is the setting, for the window's kind after a refused switch and after
  // the restore: desktop full screen when on, windowed when off.
  void Match(int fps, bool fullscreen);
  // Does nothing unless Match switched.
  void Restore(bool fullscreen);

  bool switched() const { return switched_; }

 private:
  SDL_Window* window_;
  bool switched_ = false;
};

}  // namespace corvane
