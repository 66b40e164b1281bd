// The display mode to play in: with smooth motion in full screen, a refresh
// rate that is a multiple of the stream's frame rate shows every picture for
// the same number of refreshes, which no amount of pacing can do otherwise.
//
// Pure: the caller reads the modes from the display, applies the choice and
// logs the lines below.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace corvane {

struct DisplayModeSize {
  int width = 0;
  int height = 0;
  int refresh = 0;  // Hz; 0 when unknown
};

struct RefreshChoice {
  enum class Kind {
    kStay,  // the refresh is unknown or already fits the stream
    kNone,  // no mode of the desktop's size fits: log NoRefreshMultipleLine
    kSwitch,
  };
  Kind kind = Kind::kStay;
  DisplayModeSize mode;  // for kSwitch
};

// True when refresh_hz, or refresh_hz + 1 (59 Hz for 60), is a multiple of fps.
bool RefreshFitsFps(int refresh_hz, int fps);

// Among `modes` of the desktop's size, the highest refresh that fits the
// stream. fps <= 0 gives nothing to match, so the desktop stays.
RefreshChoice ChooseRefresh(const DisplayModeSize& desktop, int fps, std::span<const DisplayModeSize> modes);

std::string NoRefreshMultipleLine(int fps, const DisplayModeSize& desktop);
std::string RefreshSwitchedLine(int desktop_hz, int new_hz);
std::string RefreshSwitchFailedLine(std::string_view sdl_error);
std::string RefreshRestoredLine();

}  // namespace corvane
