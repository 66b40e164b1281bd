// The corvane program playing the cloud card on a virtual display, driven
// from outside with xdotool: a signed-in user presses Play, the website
// (service-sim) hands out a ticket, the launcher joins the realtime channels
// and the agent (agent-sim in website mode) accepts and offers its WebRTC
// media; the launcher answers, shows the agent's picture and streams, and
// the in-stream menu (Esc) ends play:
// the agent is told to stop, the website's session ends and the launcher is
// back home. With the agent dropping packets, the picture is read back from
// the screen, the sound from SDL's disk driver, and a virtual controller
// (preloaded into the launcher) is pressed until the agent prints what
// arrived on its "input" channel.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "child_output.h"
#include "desktop_driver.h"
#include "launcher_home.h"
#include "line_child.h"
#include "platform/paths.h"
#include "screen_strip.h"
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
constexpr int kScreenW = 1600;
constexpr int kScreenH = 900;

// The website with the user who plays, and its config.ini in the launcher's home.
std::vector<std::string> WebsiteArgs() {
  std::vector<std::string> args = testing_support::PlaySessionArgs();
  args.insert(args.end(), {"--user", "u-7,lee@example.test,pw-7,Lee", "--website-code", "code-7=u-7"});
  return args;
}

void WriteConfig(const test_env::LauncherHome& home, const ServiceSim& sim, const std::string& more = "") {
  const std::string base = sim.url("");
  test_env::WriteText(home.DataDir() + "/config.ini", "vsync=0\nfullscreen=0\naccount_server=" + base +
                                                          "\naccount_key=" + sim.apikey() + "\nwebsite=" + base + "\n" +
                                                          more);
}

std::string AgentText(const WebsiteAgent& agent) {
  std::string text;
  for (const auto& line : agent.lines()) text += line + "\n";
  return text;
}

// A launcher line, while the agent's output is read too: it prints every
// resend, and a full pipe would stop its media.
bool WaitReading(ChildOutput& launcher, WebsiteAgent& agent, const std::string& text, int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    if (launcher.wait_for_line(text, 200)) return true;
    agent.WaitFor("\x01", 20);
  }
  return false;
}

// Signed in by the website's one-time code of a "corvane://" link (so no
// typing races the loaded machine's frames), Play pressed on the cloud card,
// until the launcher streams the agent's picture.
void SignInAndPlay(ChildOutput& launcher, ServiceSim& sim, WebsiteAgent& agent) {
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
  EXPECT_TRUE(agent.WaitFor("agent-sim: got play ", 30000)) << AgentText(agent);
  EXPECT_TRUE(launcher.wait_for_line("Home: accepted, PS5-SIM", 10000)) << launcher.text();
  EXPECT_TRUE(agent.WaitFor("agent-sim: media answer applied", 20000));
  ASSERT_TRUE(WaitReading(launcher, agent, "First video frame shown.", 30000)) << launcher.text();
  // The agent's relayed streaming state puts the launcher into the stream.
  ASSERT_TRUE(WaitReading(launcher, agent, "[toast] Press Esc, or hold L3 + R3, for the menu.", 20000))
      << launcher.text();
}

// Esc opens the in-stream menu; "End session" is its last button: design
// units (720, 748, 480, 60), its centre here at (800, 648). Until the agent
// is told to stop and the website's session ends.
void EndWithEsc(ChildOutput& launcher, ServiceSim& sim, WebsiteAgent& agent) {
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
}

TEST(LauncherCloudPlay, PlayOnTheCloudCardStreamsTheAgentsPictureUntilEsc) {
  if (platform::find_program("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
  if (Display().empty()) GTEST_SKIP() << "Xvfb could not be started";
  test_env::LauncherHome home(Display(), "dummy");
  home.SetEnv("LSAN_OPTIONS", "detect_leaks=0");
  home.SetEnv("FAKE_ENGINE_MODE", "hello");
  ServiceSim sim(WebsiteArgs());
  ASSERT_TRUE(sim.ready());
  WebsiteAgent agent(sim, "accepted", /*media=*/true);
  ASSERT_TRUE(agent.ready());
  // No bitrate of its own: the play asks for 0 kbps and the agent picks one.
  WriteConfig(home, sim, "auto_quality=0\n");

  ChildOutput launcher(CORVANE_TEST_LAUNCHER,
                       {"--engine", CORVANE_TEST_FAKE_ENGINE, "--url", "corvane://open?code=code-7"});
  ASSERT_NO_FATAL_FAILURE(SignInAndPlay(launcher, sim, agent));
  EXPECT_TRUE(agent.WaitFor(" 0 kbps", 1000)) << AgentText(agent);
  Pause(2000);
  ASSERT_NO_FATAL_FAILURE(EndWithEsc(launcher, sim, agent));

  launcher.signal(SIGTERM);
  EXPECT_EQ(launcher.finish(15000), 0) << launcher.text();
}

// What the player sees, hears and presses, with the agent losing packets.
class CloudPlayMedia : public testing::Test {
 protected:
  void SetUp() override {
    if (platform::find_program("xdotool").empty() || platform::find_program("xwd").empty())
      GTEST_SKIP() << "xdotool and xwd are needed";
    if (Display().empty()) GTEST_SKIP() << "Xvfb could not be started";
    home_.emplace(Display(), "disk");
    home_->SetEnv("LSAN_OPTIONS", "detect_leaks=0");
    home_->SetEnv("FAKE_ENGINE_MODE", "hello");
    home_->SetEnv("SDL_DISKAUDIOFILE", Sound());
    home_->SetEnv("VIRTUAL_PAD_STATE", PadState());
    test_env::WriteText(PadState(), "");
  }

  std::string Sound() const { return (*home_) / "sound.raw"; }
  std::string PadState() const { return (*home_) / "pad.txt"; }

  // The number in the strip of the agent's picture, letterboxed on the screen.
  std::optional<std::uint32_t> ScreenNumber() {
    return media_test::ScreenNumber(Display(), (*home_) / "screen.xwd", kScreenW, kScreenH, video_w_, video_h_);
  }

  // Screens read until `count` different numbers were seen (or a minute
  // passed); both programs' output is read meanwhile, so neither blocks.
  std::vector<std::uint32_t> ReadNumbers(std::size_t count, ChildOutput& launcher, WebsiteAgent& agent) {
    std::vector<std::uint32_t> seen;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen.size() < count && std::chrono::steady_clock::now() < end) {
      // Pictures count from 1: an all-black strip is no picture yet.
      const auto n = ScreenNumber();
      if (n && *n > 0 && (seen.empty() || *n != seen.back())) seen.push_back(*n);
      launcher.wait_for_line("\x01", 20);
      agent.WaitFor("\x01", 20);
    }
    return seen;
  }

  // What the disk driver wrote (16-bit stereo at 48000 Hz), in 10 ms blocks:
  // how many are loud, and the left channel's pitch over those (the device
  // plays silence wherever the stream fell behind).
  struct Heard {
    int loud_blocks = 0;
    double hz = 0;
  };
  Heard Listen() {
    const std::string bytes = test_env::ReadText(Sound());
    constexpr std::size_t kBlock = 480 * 4;
    Heard h;
    int crossings = 0;
    for (std::size_t at = 0; at + kBlock <= bytes.size(); at += kBlock) {
      int peak = 0, block_crossings = 0;
      std::int16_t prev = 0;
      for (std::size_t i = at; i < at + kBlock; i += 4) {
        std::int16_t v;
        std::memcpy(&v, bytes.data() + i, 2);
        peak = std::max(peak, std::abs(int{v}));
        if (i > at && (prev < 0) != (v < 0)) block_crossings++;
        prev = v;
      }
      if (peak < 2000) continue;
      h.loud_blocks++;
      crossings += block_crossings;
    }
    if (h.loud_blocks > 0) h.hz = crossings / (2 * 0.01 * h.loud_blocks);
    return h;
  }

  std::optional<test_env::LauncherHome> home_;
  int video_w_ = 0, video_h_ = 0;  // as the launcher's "Video: WxH" line says
};

TEST_F(CloudPlayMedia, PictureSoundAndControllerGetThroughFivePercentLossUntilEsc) {
  ServiceSim sim(WebsiteArgs());
  ASSERT_TRUE(sim.ready());
  // One packet in twenty of the first sends is dropped; resends are not.
  WebsiteAgent agent(sim, "accepted", /*media=*/true, {"--fault", "media-loss=50"});
  ASSERT_TRUE(agent.ready());
  // A light picture keeps encoding and software decoding easy on a busy machine.
  WriteConfig(*home_, sim, "auto_quality=0\nhardware_decode=0\nresolution=360\nfps=30\nbitrate_kbps=1500\n");

  // Only the launcher gets the virtual controller. In sanitizer builds the
  // preloaded module comes before the sanitizer's runtime, which is then
  // told not to mind.
  std::optional<ChildOutput> launcher;
  {
    const char* asan = std::getenv("ASAN_OPTIONS");
    test_env::ScopedEnv asan_order(
        "ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0");
    test_env::ScopedEnv preload("LD_PRELOAD", CORVANE_TEST_VIRTUAL_PAD);
    launcher.emplace(CORVANE_TEST_LAUNCHER, std::vector<std::string>{"--engine", CORVANE_TEST_FAKE_ENGINE, "--url",
                                                                     "corvane://open?code=code-7"});
  }
  ASSERT_NO_FATAL_FAILURE(SignInAndPlay(*launcher, sim, agent));

  // The picture keeps rising through the loss.
  std::smatch size;
  for (const auto& line : launcher->lines())
    if (std::regex_search(line, size, std::regex(R"(^Video: (\d+)x(\d+))"))) {
      video_w_ = std::stoi(size[1]);
      video_h_ = std::stoi(size[2]);
    }
  ASSERT_GT(video_h_, 0) << launcher->text();
  const auto seen = ReadNumbers(5, *launcher, agent);
  ASSERT_GE(seen.size(), 5u) << launcher->text();
  for (std::size_t i = 1; i < seen.size(); i++) EXPECT_GT(seen[i], seen[i - 1]);

  // The agent's 440 Hz tone reaches the sound device: a second of it at least.
  Heard heard;
  const auto heard_until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < heard_until) {
    heard = Listen();
    if (heard.loud_blocks >= 100) break;
    launcher->wait_for_line("\x01", 200);
    agent.WaitFor("\x01", 200);
  }
  EXPECT_GE(heard.loud_blocks, 100);
  EXPECT_NEAR(heard.hz, 440, 30);

  // Cross held, then let go: the agent reads both states from the "input"
  // channel as controller reports (type 42, buttons first, little-endian).
  const auto input_after = [&](std::size_t from, const std::string& buttons) -> std::optional<std::size_t> {
    const std::string prefix = "agent-sim: got input 42 " + buttons;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (std::size_t i = from;;) {
      for (; i < agent.lines().size(); i++)
        if (agent.lines()[i].starts_with(prefix)) return i;
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      agent.WaitFor("\x01", 50);
      launcher->wait_for_line("\x01", 10);
    }
  };
  // SDL's button 0 is A, the launcher's Cross.
  const std::size_t before = agent.lines().size();
  test_env::WriteText(PadState(), "button 0 1\n");
  const auto pressed = input_after(before, "10000000");
  ASSERT_TRUE(pressed) << launcher->text();
  test_env::WriteText(PadState(), "button 0 0\n");
  EXPECT_TRUE(input_after(*pressed + 1, "00000000"));

  // Still rising, past what was seen before.
  const auto later = ReadNumbers(2, *launcher, agent);
  ASSERT_FALSE(later.empty());
  EXPECT_GT(later.back(), seen.back());

  ASSERT_NO_FATAL_FAILURE(EndWithEsc(*launcher, sim, agent));
  // The end of play counts what negative acknowledgements brought back.
  ASSERT_TRUE(launcher->wait_for_line(" packets sent again, ", 10000)) << launcher->text();
  std::smatch counts;
  std::uint64_t recovered = 0;
  for (const auto& line : launcher->lines())
    if (std::regex_search(line, counts, std::regex(R"(Home: (\d+) packets sent again, (\d+) lost)")))
      recovered = std::stoull(counts[1]);
  EXPECT_GT(recovered, 0u) << launcher->text();

  launcher->signal(SIGTERM);
  EXPECT_EQ(launcher->finish(15000), 0) << launcher->text();
}

}  // namespace
