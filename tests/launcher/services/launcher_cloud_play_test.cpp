// The corvane program playing the cloud card on a virtual display, driven
// from outside with xdotool: a signed-in user presses Play, the website
// (service-sim) hands out a ticket, the launcher joins the realtime channels
// and the agent (agent-sim in website mode) accepts and offers its WebRTC
// media; the launcher answers, shows the agent's picture and streams, and
// the in-stream menu (Esc) ends play:
// the agent is told to stop, the website's session ends and the launcher is
// back home.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "child_output.h"
#include "desktop_driver.h"
#include "launcher_home.h"
#include "line_child.h"
#include "platform/paths.h"
#include "service_sim_fixture.h"
#include "test_env.h"
#include "virtual_display.h"
#include "website_agent_fixture.h"

using test_env::ChildOutput;
using testing_support::command_output;
using testing_support::Display;
using testing_support::Pause;
using testing_support::ServiceSim;
using testing_support::WebsiteAgent;
using testing_support::Xdotool;

namespace {

constexpr int kStartMs = 20000;

TEST(LauncherCloudPlay, PlayOnTheCloudCardStreamsTheAgentsPictureUntilEsc) {
  if (platform::find_program("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
  if (Display().empty()) GTEST_SKIP() << "Xvfb could not be started";
  test_env::LauncherHome home(Display(), "dummy");
  home.SetEnv("LSAN_OPTIONS", "detect_leaks=0");
  home.SetEnv("FAKE_ENGINE_MODE", "hello");
  std::vector<std::string> args = testing_support::PlaySessionArgs();
  args.insert(args.end(), {"--user", "u-7,lee@example.test,pw-7,Lee", "--website-code", "code-7=u-7"});
  ServiceSim sim(args);
  ASSERT_TRUE(sim.ready());
  WebsiteAgent agent(sim, "accepted", /*media=*/true);
  ASSERT_TRUE(agent.ready());
  const std::string base = sim.url("");
  test_env::WriteText(home.DataDir() + "/config.ini", "vsync=0\nfullscreen=0\naccount_server=" + base +
                                                          "\naccount_key=" + sim.apikey() + "\nwebsite=" + base + "\n");

  // Signed in by the website's one-time code of a "corvane://" link, so no
  // typing races the loaded machine's frames.
  ChildOutput launcher(CORVANE_TEST_LAUNCHER,
                       {"--engine", CORVANE_TEST_FAKE_ENGINE, "--url", "corvane://open?code=code-7"});
  ASSERT_TRUE(launcher.wait_for_line("Renderer: ", kStartMs)) << launcher.text();
  ASSERT_TRUE(launcher.wait_for_line("Signed in to CORVANE AL-SAHIL.", 15000)) << launcher.text();
  ASSERT_TRUE(Xdotool("search --sync --name '^CORVANE$' windowfocus --sync"));
  // A key that types nothing ends the intro once it has run a moment; the
  // greeting comes with the home screen. Frames are slow on a loaded machine.
  bool greeted = false;
  for (int i = 0; i < 60 && !greeted; ++i) {
    ASSERT_TRUE(Xdotool("key shift"));
    greeted = launcher.wait_for_line("[toast] Welcome, Lee.", 1000);
  }
  ASSERT_TRUE(greeted) << launcher.text();
  Pause(1000);

  // "home.play" under the selected cloud card: design units (96, 880, 320,
  // 72) on a 1080-unit-high screen, here 900 pixels high.
  ASSERT_TRUE(Xdotool("mousemove 213 763 click 1"));
  EXPECT_TRUE(sim.lines().wait_line(R"(POST /api/public/launcher/v1/start -> 200)", 30000));
  EXPECT_TRUE(agent.WaitFor("agent-sim: got play "));
  EXPECT_TRUE(launcher.wait_for_line("Home: accepted, PS5-SIM", 10000)) << launcher.text();
  EXPECT_TRUE(agent.WaitFor("agent-sim: media answer applied", 20000));
  ASSERT_TRUE(launcher.wait_for_line("First video frame shown.", 30000)) << launcher.text();
  // The agent's relayed streaming state puts the launcher into the stream.
  ASSERT_TRUE(launcher.wait_for_line("[toast] Press Esc, or hold L3 + R3, for the menu.", 20000)) << launcher.text();
  Pause(2000);
  // Esc opens the in-stream menu; "End session" is its last button: design
  // units (720, 748, 480, 60), its centre here at (800, 648).
  bool stopped = false;
  for (int i = 0; i < 5 && !stopped; ++i) {
    ASSERT_TRUE(Xdotool("search --sync --name '^CORVANE$' windowfocus --sync key Escape"));
    Pause(1500);
    ASSERT_TRUE(Xdotool("mousemove 800 648 click 1"));
    stopped = agent.WaitFor("agent-sim: got stop", 5000);
  }
  EXPECT_TRUE(stopped) << launcher.text();
  EXPECT_TRUE(sim.lines().wait_line(R"(POST /api/public/launcher/v1/end -> 200)", 10000));
  for (const auto& line : agent.lines()) EXPECT_EQ(line.find("agent-sim: bad"), std::string::npos) << line;

  launcher.signal(SIGTERM);
  EXPECT_EQ(launcher.finish(15000), 0) << launcher.text();
}

}  // namespace
