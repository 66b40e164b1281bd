// The choice of a refresh rate that fits the stream, over made-up mode lists
// (a virtual display offers no real modes).
#include <gtest/gtest.h>

#include <vector>

#include "refresh_match.h"

using corvane::ChooseRefresh;
using corvane::DisplayModeSize;
using corvane::RefreshChoice;
using Kind = corvane::RefreshChoice::Kind;

// Each case gives the desktop mode, the stream's fps and a mode list: the desktop stays when its
// refresh is already a multiple of fps (one below counts, so 59 fits 60 and 30), when the refresh
// is unknown (0) or when there is no fps; otherwise the highest fitting refresh at the desktop's
// own size is chosen, and kNone means no mode of that size fits.
TEST(RefreshMatch, ChoosesTheHighestFittingRefreshAtTheDesktopSize) {
  const std::vector<DisplayModeSize> monitor = {
      {1920, 1080, 60},  {1920, 1080, 75}, {1920, 1080, 119}, {1920, 1080, 120},
      {1920, 1080, 144}, {1920, 1080, 0},  {2560, 1440, 240}, {1280, 720, 180},
  };
  // At 1920x1080 only 75 and 144 are offered, neither a multiple of 60; the 120 is at another
  // size, so the expected result is kNone.
  const std::vector<DisplayModeSize> odd_only = {{1920, 1080, 75}, {1920, 1080, 144}, {2560, 1440, 120}};
  // 119 is one below 120 and wins over 59 (one below 60) because it is higher; 100 fits no
  // multiple of 60.
  const std::vector<DisplayModeSize> one_below = {{1920, 1080, 59}, {1920, 1080, 119}, {1920, 1080, 100}};
  struct Case {
    const char* what;
    DisplayModeSize desktop;
    int fps;
    // A reference, so each case points at one of the lists above instead of copying it.
    const std::vector<DisplayModeSize>& modes;
    Kind kind;
    // Read only for kSwitch cases; the others carry 0.
    int refresh;  // for kSwitch
  } cases[] = {
      {"60 Hz at 60 fps", {1920, 1080, 60}, 60, monitor, Kind::kStay, 0},
      {"59 Hz counts as 60", {1920, 1080, 59}, 60, monitor, Kind::kStay, 0},
      {"59 Hz counts as a multiple of 30", {1920, 1080, 59}, 30, monitor, Kind::kStay, 0},
      {"120 Hz at 30 fps", {1920, 1080, 120}, 30, monitor, Kind::kStay, 0},
      {"an unknown refresh", {1920, 1080, 0}, 60, monitor, Kind::kStay, 0},
      {"no frame rate to match", {1920, 1080, 75}, 0, monitor, Kind::kStay, 0},
      {"75 Hz at 60 fps: 120, not 144 or another size's 240", {1920, 1080, 75}, 60, monitor, Kind::kSwitch, 120},
      {"144 Hz at 60 fps", {1920, 1080, 144}, 60, monitor, Kind::kSwitch, 120},
      {"75 Hz at 30 fps", {1920, 1080, 75}, 30, monitor, Kind::kSwitch, 120},
      {"one below a multiple", {1920, 1080, 75}, 60, one_below, Kind::kSwitch, 119},
      {"nothing fits at this size", {1920, 1080, 75}, 60, odd_only, Kind::kNone, 0},
      {"no modes at all", {1920, 1080, 75}, 60, {}, Kind::kNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RefreshChoice choice = ChooseRefresh(c.desktop, c.fps, c.modes);
    EXPECT_EQ(choice.kind, c.kind);
    // Only a switch names a mode, and it must keep the desktop size, which rules out 2560x1440 at
    // 240 Hz and 1280x720 at 180 Hz in the monitor list.
    if (c.kind == Kind::kSwitch) {
      EXPECT_EQ(choice.mode.width, c.desktop.width);
      EXPECT_EQ(choice.mode.height, c.desktop.height);
      EXPECT_EQ(choice.mode.refresh, c.refresh);
    }
  }
}

// The log lines are compared character for character, so any wording change in them breaks these
// expectations.
TEST(RefreshMatch, LogLines) {
  EXPECT_EQ(corvane::NoRefreshMultipleLine(60, {1920, 1080, 75}),
            "Screen: no 60 fps multiple at 1920x1080, staying at 75 Hz");
  EXPECT_EQ(corvane::RefreshSwitchedLine(75, 120), "Screen: 75 Hz -> 120 Hz while playing");
  EXPECT_EQ(corvane::RefreshSwitchFailedLine("Couldn't set display mode"),
            "Screen: could not switch refresh (Couldn't set display mode)");
  EXPECT_EQ(corvane::RefreshRestoredLine(), "Screen: back to the desktop refresh");
}
