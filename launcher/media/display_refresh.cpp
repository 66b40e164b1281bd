/*
 * Switches a full-screen window to a display mode whose refresh fits the stream's frame rate, and
 * switches it back later. Match reads the desktop mode and every mode the display lists, lets
 * ChooseRefresh pick one, and applies it. Restore undoes it. The shared switched_ flag allows only
 * one switch at a time, and it is set only after SDL accepts the new mode.
 */
#include "display_refresh.h"

#include <string>
#include <vector>

#include "log.h"
#include "refresh_match.h"

namespace corvane {

void DisplayRefresh::Match(int fps, bool fullscreen) {
  if (!window_ || switched_) return;
  if ((SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN) == 0) return;
  const int display = SDL_GetWindowDisplayIndex(window_);
  SDL_DisplayMode desktop_mode{};
  if (display < 0 || SDL_GetDesktopDisplayMode(display, &desktop_mode) != 0) return;
  const DisplayModeSize desktop{desktop_mode.w, desktop_mode.h, desktop_mode.refresh_rate};

  std::vector<DisplayModeSize> modes;
  std::vector<SDL_DisplayMode> sdl_modes;
  const int count = SDL_GetNumDisplayModes(display);
  for (int i = 0; i < count; i++) {
    SDL_DisplayMode m{};
    if (SDL_GetDisplayMode(display, i, &m) != 0) continue;
    modes.push_back({m.w, m.h, m.refresh_rate});
    sdl_modes.push_back(m);
  }
  // For example, with a 1920x1080 desktop at 144 Hz and 60 fps, neither 144 nor 145 divides by 60.
  // Of the listed 1920x1080 modes at 60 and 120 Hz, the 120 Hz one is chosen.
  const RefreshChoice choice = ChooseRefresh(desktop, fps, modes);
  if (choice.kind == RefreshChoice::Kind::kStay) return;
  if (choice.kind == RefreshChoice::Kind::kNone) {
    LogLine(NoRefreshMultipleLine(fps, desktop));
    return;
  }
  SDL_DisplayMode wanted{};
  // modes and sdl_modes are filled in lockstep, with failed reads skipped in both, so the index of
  // the chosen size finds its SDL mode.
  for (std::size_t i = 0; i < modes.size(); i++)
    if (modes[i].width == choice.mode.width && modes[i].height == choice.mode.height &&
        modes[i].refresh == choice.mode.refresh) {
      wanted = sdl_modes[i];  // keeps the display's own pixel format
      break;
    }
  // If either call fails, the window goes back to the kind the setting asks for. switched_ stays
  // false, so a later Match tries again.
  if (SDL_SetWindowDisplayMode(window_, &wanted) != 0 || SDL_SetWindowFullscreen(window_, SDL_WINDOW_FULLSCREEN) != 0) {
    LogLine(RefreshSwitchFailedLine(SDL_GetError()));
    SDL_SetWindowFullscreen(window_, fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    return;
  }
  switched_ = true;
  LogLine(RefreshSwitchedLine(desktop.refresh, choice.mode.refresh));
}

void DisplayRefresh::Restore(bool fullscreen) {
  if (!switched_) return;
  // Cleared before restoring, so a second Restore does nothing.
  switched_ = false;
  SDL_SetWindowFullscreen(window_, fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
  LogLine(RefreshRestoredLine());
}

}  // namespace corvane
