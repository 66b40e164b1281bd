// The keyboard shortcuts and the controller chord that act on a running
// stream. Main thread only.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <optional>

#include "controller_report.h"

namespace corvane {

// L3 + R3 held together for more than 800 ms asks for the in-stream menu.
class MenuChord {
 public:
  static constexpr double kHoldMs = 800;

  // With this frame's buttons; true once, when the chord has been held long enough.
  bool Update(std::uint32_t buttons, double now_ms) {
    constexpr std::uint32_t kBoth = report_button::kL3 | report_button::kR3;
    if ((buttons & kBoth) != kBoth) {
      since_.reset();
      fired_ = false;
      return false;
    }
    if (!since_) since_ = now_ms;
    if (fired_ || now_ms - *since_ <= kHoldMs) return false;
    fired_ = true;
    return true;
  }
  void Reset() {
    since_.reset();
    fired_ = false;
  }

 private:
  std::optional<double> since_;
  bool fired_ = false;
};

enum class StreamKey { kNone, kToggleFullscreen, kToggleStats, kMenu };

// A key-down event on the stream screen; repeats do nothing. F3 and Esc act
// only while a stream runs, Esc only while neither the menu nor a prompt is open.
inline StreamKey StreamKeyFor(const SDL_KeyboardEvent& key, bool streaming, bool menu_or_prompt_open) {
  if (key.type != SDL_KEYDOWN || key.repeat) return StreamKey::kNone;
  const SDL_Keycode k = key.keysym.sym;
  if (k == SDLK_F11 || ((k == SDLK_RETURN || k == SDLK_KP_ENTER) && (key.keysym.mod & KMOD_ALT)))
    return StreamKey::kToggleFullscreen;
  if (!streaming) return StreamKey::kNone;
  if (k == SDLK_F3) return StreamKey::kToggleStats;
  if (k == SDLK_ESCAPE && !menu_or_prompt_open) return StreamKey::kMenu;
  return StreamKey::kNone;
}

}  // namespace corvane
