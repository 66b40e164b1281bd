// The display refresh on a virtual display, which offers one mode: matching
// stays at the desktop's refresh (with the "Screen: no" line when that does
// not fit), and a restore after no switch leaves the window alone.
#include "display_refresh.h"

#include <gtest/gtest.h>

#include "media_fixture.h"
#include "refresh_match.h"

using corvane::DisplayRefresh;
using media_test::LogCapture;

namespace {

class DisplayRefreshTest : public media_test::SdlTest {
 protected:
  void SetUp() override {
    StartSdl(SDL_INIT_VIDEO);
    if (IsSkipped()) return;
    window_ = SDL_CreateWindow("refresh test", 0, 0, 320, 200, SDL_WINDOW_SHOWN | SDL_WINDOW_FULLSCREEN_DESKTOP);
    ASSERT_TRUE(window_) << SDL_GetError();
  }
  void TearDown() override {
    if (window_) SDL_DestroyWindow(window_);
    SdlTest::TearDown();
  }
  SDL_Window* window_ = nullptr;
};

TEST_F(DisplayRefreshTest, OneModeMeansNoSwitchAndNothingToRestore) {
  SDL_DisplayMode desktop{};
  ASSERT_EQ(SDL_GetDesktopDisplayMode(0, &desktop), 0) << SDL_GetError();
  const Uint32 flags = SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN_DESKTOP;
  for (const int fps : {60, 7}) {
    LogCapture log;
    DisplayRefresh refresh(window_);
    refresh.Match(fps, true);
    EXPECT_FALSE(refresh.switched());
    // Xvfb may not say its refresh; one it says and 7 fps does not fit is
    // logged, since no other mode is offered.
    const bool fits = desktop.refresh_rate <= 0 || corvane::RefreshFitsFps(desktop.refresh_rate, fps);
    EXPECT_EQ(log.text().find("Screen: no ") != std::string::npos, !fits) << log.text();
    refresh.Restore(false);
    EXPECT_EQ(log.text().find("Screen: back"), std::string::npos);
    EXPECT_EQ(SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN_DESKTOP, flags);
  }
}

TEST_F(DisplayRefreshTest, AWindowNotInFullScreenIsNeverSwitched) {
  SDL_SetWindowFullscreen(window_, 0);
  LogCapture log;
  DisplayRefresh refresh(window_);
  refresh.Match(7, false);
  EXPECT_FALSE(refresh.switched());
  EXPECT_EQ(log.text().find("Screen:"), std::string::npos) << log.text();
}

}  // namespace
