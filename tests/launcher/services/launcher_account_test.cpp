// The corvane program signing in to service-sim on a virtual display, driven
// from outside as a user would with xdotool: e-mail and password typed into
// the form, the account panel with the name and the picture (read back from
// a screenshot), a restart that restores the session, sign-out, and a
// website code that a second start hands to the running one.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "child_output.h"
#include "desktop_driver.h"
#include "launcher_home.h"
#include "line_child.h"
#include "platform/paths.h"
#include "service_sim_fixture.h"
#include "test_env.h"

using desktop_driver::Display;
using desktop_driver::Pause;
using desktop_driver::Xdotool;
using test_env::ChildOutput;
using testing_support::command_output;
using testing_support::Display;
using testing_support::Pause;
using testing_support::ServiceSim;
using testing_support::Xdotool;

namespace {

constexpr int kStartMs = 20000;
const std::string kUserId = "7d1c9a52-0000-4000-8000-000000000001";
// The colour of the picture service-sim makes for every user.
constexpr const char* kPictureColour = "#2A7FD4";

// How many pixels of the whole screen have the picture's colour.
long PicturePixels() {
  const std::string count =
      command_output("xwd -root -silent | convert xwd:- -fill black +opaque '" + std::string(kPictureColour) +
                     "' -fill white -opaque '" + kPictureColour + "' -format '%[fx:round(mean*w*h)]' info:");
  return std::atol(count.c_str());
}

class LauncherAccount : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"xdotool", "xwd", "convert"})
      if (platform::find_program(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    if (Display().empty()) GTEST_SKIP() << "Xvfb could not be started";
    home_.emplace(Display(), "dummy");
    home_->SetEnv("LSAN_OPTIONS", "detect_leaks=0");
    sim_.emplace(std::vector<std::string>{"--user",
                                          kUserId + ",ann@example.test,secret,Ann Example," + kUserId + "/face.png",
                                          "--website-code", "one-time-code=" + kUserId});
    ASSERT_TRUE(sim_->ready());
    const std::string base = sim_->url("");
    test_env::WriteText(home_->DataDir() + "/config.ini", "vsync=0\nfullscreen=0\naccount_server=" + base +
                                                              "\naccount_key=" + sim_->apikey() + "\nwebsite=" + base +
                                                              "\n");
  }
  std::unique_ptr<ChildOutput> Start() {
    auto c = std::make_unique<ChildOutput>(CORVANE_TEST_LAUNCHER, std::vector<std::string>{"--engine", home_->str()});
    EXPECT_TRUE(c->wait_for_line("Renderer: ", kStartMs)) << c->text();
    return c;
  }
  void Stop(ChildOutput& c) {
    c.signal(SIGTERM);
    EXPECT_EQ(c.finish(15000), 0) << c.text();
  }
  // Waits until text has appeared in more than `seen` of c's lines.
  static bool WaitForMore(ChildOutput& c, const std::string& text, long seen, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Count(c, text) > seen) return true;
      c.wait_for_line("\n", 100);  // reads what has come meanwhile
    }
    return Count(c, text) > seen;
  }
  static long Count(const ChildOutput& c, const std::string& text) {
    const auto lines = c.lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  }
  std::string Session() const { return home_->DataDir() + "/session.dat"; }

  std::optional<test_env::LauncherHome> home_;
  std::optional<ServiceSim> sim_;
};

TEST_F(LauncherAccount, SignInThroughTheScreensRestoreSignOutAndAWebsiteCode) {
  auto first = Start();
  // The window takes the keyboard; a key that types nothing ends the intro.
  ASSERT_TRUE(Xdotool("search --sync --name '^CORVANE$' windowfocus --sync"));
  Pause(1500);
  ASSERT_TRUE(Xdotool("key shift"));
  Pause(500);
  EXPECT_EQ(PicturePixels(), 0);
  // Enter in the e-mail field moves on to the password; Enter there signs in.
  ASSERT_TRUE(Xdotool("type --delay 30 ann@example.test"));
  Pause(300);
  ASSERT_TRUE(Xdotool("key Return"));
  Pause(500);
  ASSERT_TRUE(Xdotool("type --delay 30 secret"));
  Pause(300);
  ASSERT_TRUE(Xdotool("key Return"));
  EXPECT_TRUE(first->wait_for_line("[toast] Welcome, Ann Example.", 15000)) << first->text();
  Pause(1000);
  // The panel's circle holds the picture, a few thousand pixels of its colour.
  EXPECT_GT(PicturePixels(), 500);
  EXPECT_TRUE(std::filesystem::exists(Session()));
  Stop(*first);

  // A new start signs in with the saved session alone.
  auto second = Start();
  EXPECT_TRUE(second->wait_for_line("[toast] Welcome, Ann Example.", 15000)) << second->text();
  EXPECT_TRUE(sim_->lines().wait_line("grant_type=refresh_token -> 200", 5000));

  // Sign out with the panel's button (a click at its place on this screen size).
  ASSERT_TRUE(Xdotool("search --name '^CORVANE$' windowfocus --sync"));
  Pause(500);
  ASSERT_TRUE(Xdotool("mousemove 1316 225 click 1"));
  EXPECT_TRUE(sim_->lines().wait_line("POST /auth/v1/logout -> 204", 10000));
  EXPECT_FALSE(std::filesystem::exists(Session()));

  const long signed_in = Count(*second, "Signed in to CORVANE AL-SAHIL.");
  // The website's link: a second start redeems the code and hands over, the
  // running launcher restores the session it left.
  ChildOutput link(CORVANE_TEST_LAUNCHER, {"--url", "corvane://play?code=one-time-code"});
  EXPECT_EQ(link.finish(15000), 0) << link.text();
  EXPECT_TRUE(second->wait_for_line("Link action 0x102", 5000)) << second->text();
  EXPECT_TRUE(WaitForMore(*second, "Signed in to CORVANE AL-SAHIL.", signed_in, 15000)) << second->text();
  EXPECT_TRUE(std::filesystem::exists(Session()));
  Stop(*second);
}

}  // namespace
