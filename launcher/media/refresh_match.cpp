/*
 * Pure helpers for refresh matching. RefreshFitsFps tests one rate against the stream.
 * ChooseRefresh picks a mode from a list. The line builders give the log text that DisplayRefresh
 * writes.
 */
#include "refresh_match.h"

namespace corvane {

bool RefreshFitsFps(int refresh_hz, int fps) {
  if (refresh_hz <= 0 || fps <= 0) return false;
  // 59 Hz at 30 fps fits, because 60 % 30 == 0. 144 Hz at 60 fps fails on both 144 and 145.
  return refresh_hz % fps == 0 || (refresh_hz + 1) % fps == 0;
}

RefreshChoice ChooseRefresh(const DisplayModeSize& desktop, int fps, std::span<const DisplayModeSize> modes) {
  RefreshChoice choice;
  // Unknown input, or a desktop that already fits, leaves kStay.
  if (desktop.refresh <= 0 || fps <= 0 || RefreshFitsFps(desktop.refresh, fps)) return choice;
  // Stays kNone unless some mode of the desktop's size fits. Among fitting modes, a higher refresh
  // replaces the one held.
  choice.kind = RefreshChoice::Kind::kNone;
  for (const DisplayModeSize& mode : modes) {
    if (mode.width != desktop.width || mode.height != desktop.height) continue;
    if (!RefreshFitsFps(mode.refresh, fps)) continue;
    if (choice.kind == RefreshChoice::Kind::kNone || mode.refresh > choice.mode.refresh) {
      choice.kind = RefreshChoice::Kind::kSwitch;
      choice.mode = mode;
    }
  }
  return choice;
}

std::string NoRefreshMultipleLine(int fps, const DisplayModeSize& desktop) {
  return "Screen: no " + std::to_string(fps) + " fps multiple at " + std::to_string(desktop.width) + "x" +
         std::to_string(desktop.height) + ", staying at " + std::to_string(desktop.refresh) + " Hz";
}

std::string RefreshSwitchedLine(int desktop_hz, int new_hz) {
  return "Screen: " + std::to_string(desktop_hz) + " Hz -> " + std::to_string(new_hz) + " Hz while playing";
}

std::string RefreshSwitchFailedLine(std::string_view sdl_error) {
  return "Screen: could not switch refresh (" + std::string(sdl_error) + ")";
}

std::string RefreshRestoredLine() {
  return "Screen: back to the desktop refresh";
}

}  // namespace corvane
