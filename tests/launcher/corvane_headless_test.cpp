// corvane started where no display can be reached (an SSH session): the
// windowed launcher says so and ends at once; snapshot mode draws off screen
// and needs none.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "child_output.h"
#include "launcher_home.h"
#include "test_env.h"

using test_env::ChildOutput;
using test_env::ScopedEnv;

namespace {

constexpr const char* kNoDisplay = "CORVANE needs a display: no X11 or Wayland display was found.";

bool HasLine(const ChildOutput& c, const std::string& line) {
  for (const auto& l : c.lines())
    if (l == line) return true;
  return false;
}

class Headless : public testing::Test {
 protected:
  void SetUp() override {
    // The home sets DISPLAY; these take it away again, and any choice of driver with it.
    display_.emplace("DISPLAY", nullptr);
    wayland_.emplace("WAYLAND_DISPLAY", nullptr);
    driver_.emplace("SDL_VIDEODRIVER", nullptr);
    home_.SetEnv("LSAN_OPTIONS", "detect_leaks=0");
  }

  test_env::LauncherHome home_{"", "dummy"};
  std::optional<ScopedEnv> display_, wayland_, driver_;
};

}  // namespace

TEST_F(Headless, WithoutADisplayTheLauncherEndsAtOnceWithExitCodeOne) {
  struct Case {
    const char* name;
    const char* display;  // null: unset
  } cases[] = {{"no DISPLAY", nullptr}, {"a display nobody serves", ":59998"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv display("DISPLAY", c.display);
    const auto start = std::chrono::steady_clock::now();
    ChildOutput launcher(CORVANE_TEST_LAUNCHER, {"--engine", home_.str()});
    ASSERT_TRUE(launcher.started());
    EXPECT_EQ(launcher.finish(15000), 1) << launcher.text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(HasLine(launcher, kNoDisplay)) << launcher.text();
    // Nothing of the run after the display: no window, no renderer, no engine.
    EXPECT_EQ(launcher.text().find("Renderer: "), std::string::npos) << launcher.text();
    EXPECT_TRUE(HasLine(launcher, "CORVANE closed")) << launcher.text();
  }
}

TEST_F(Headless, SnapshotModeDrawsWithoutADisplay) {
  const std::string shots = home_ / "shots";
  std::filesystem::create_directories(shots);
  ChildOutput snapshot(CORVANE_TEST_LAUNCHER, {"--snapshot", shots, "--engine", home_.str()});
  // The first scene is enough: all of them take minutes in software.
  ASSERT_TRUE(snapshot.wait_for_line("Snapshot " + shots + "/", 120000)) << snapshot.text();
  EXPECT_FALSE(HasLine(snapshot, kNoDisplay));
  snapshot.signal(SIGTERM);
  EXPECT_EQ(snapshot.finish(60000), 0) << snapshot.text();
}
