// The corvane program away from home, in the network lab: it runs in the
// PC's namespace behind the PC's router, on a virtual display whose socket
// it reaches through the file system, with its real engine; the local PSN
// and the STUN servers are on the lab's internet and the simulated console
// is behind its own router, reachable only through PSN. Signed in to PSN
// (psn.dat kept by ostrel-ctl, renewed by the launcher at start) with the
// PSN account id saved, the owner links the console from the PlayStation
// Network screen with no code, then plays its card over the internet: the
// picture's strip rises on the screen, the tone reaches the sound device,
// a button pressed on a virtual controller reaches the console, and Esc →
// "End session" brings the launcher back home. Driven from outside with
// xdotool, as a user would. Needs root; skipped elsewhere.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "child_output.h"
#include "desktop_driver.h"
#include "launcher_home.h"
#include "platform/paths.h"
#include "psn_lab.h"
#include "screen_strip.h"
#include "test_env.h"

using desktop_driver::Display;
using desktop_driver::Pause;
using desktop_driver::Xdotool;
using test_env::ChildOutput;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kScreenW = 1600;
constexpr int kScreenH = 900;
constexpr const char* kRedirectHost = "redirect.psn.localhost";
constexpr const char* kAccount = "0102030405060708";

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A click at the centre of a widget given in design units (the window fills
// the display: 1600 × 900 pixels for 1920 × 1080 units).
bool Click(float x, float y, float w, float h) {
  const float scale = static_cast<float>(kScreenH) / 1080.0f;
  return Xdotool("mousemove " + std::to_string(static_cast<int>((x + w / 2) * scale)) + " " +
                 std::to_string(static_cast<int>((y + h / 2) * scale)) + " click 1");
}

class LauncherInternetLab : public psn_lab::PsnLab {
 protected:
  void SetUp() override {
    for (const char* tool : {"xdotool", "xwd"})
      if (platform::find_program(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    if (Display().empty()) GTEST_SKIP() << "Xvfb could not be started";
  }
  void TearDown() override {
    // The launcher ends before its namespace goes.
    if (launcher_) {
      launcher_->signal(SIGTERM);
      launcher_->finish(15000);
      launcher_.reset();
    }
    home_.reset();
    PsnLab::TearDown();
  }

  std::string DataDir() const { return home_->DataDir(); }
  std::string Sound() const { return (*home_) / "sound.raw"; }
  std::string PadState() const { return (*home_) / "pad.txt"; }

  // A launcher home whose config.ini names the lab's PSN (sign-in and the
  // engine's hosts) and STUN servers, with a light stream (30 frames a
  // second at 1.5 Mbps) that a loaded machine decodes in software.
  void MakeHome() {
    home_.emplace(Display(), "disk");
    home_->SetEnv("LSAN_OPTIONS", "detect_leaks=0");
    home_->SetEnv("SDL_DISKAUDIOFILE", Sound());
    home_->SetEnv("VIRTUAL_PAD_STATE", PadState());
    home_->SetEnv("OSE_KEY_FILE", keys_file_);
    // Only config.ini names the engine's PSN and STUN hosts.
    for (const char* name : {"OSE_NET_SANDBOX", "OSE_PSN_API_HOST", "OSE_PSN_PUSH_HOST", "OSE_PSN_PROFILE_HOST",
                             "OSE_STUN_SERVERS", "OSE_STUN_IPV4_LIST_URL", "OSE_STUN_IPV6_LIST_URL"})
      unset_.emplace_back(name, nullptr);
    test_env::WriteText(PadState(), "");
    test_env::WriteText(
        DataDir() + "/config.ini",
        "vsync=0\nfullscreen=0\nauto_quality=0\nhardware_decode=0\nfps=30\nbitrate_kbps=1500\n"
        "psn_auth_host=" +
            api_ + "\npsn_redirect_host=" + kRedirectHost + "\npsn_client_id=" + testing_support::kPsnClientId +
            "\npsn_client_secret=" + testing_support::kPsnClientSecret + "\npsn_api_host=" + api_ +
            "\npsn_push_host=" + api_ + "\npsn_profile_host=" + api_ + "\nstun_servers=" + psn_lab::kPsnAddress +
            ":3478\nstun_ipv4_list_url=https://" + api_ + "/stun/ipv4\n");
  }

  // The PSN sign-in kept in psn.dat and the account id in registration.dat,
  // both by ostrel-ctl in the launcher's data folder: the browser's part is
  // the sign-in page's redirect, fetched inside the PC's network.
  void SignInAndSaveAccount() {
    std::string redirect;
    ASSERT_TRUE(RunIn("pc", [&] {
      redirect = testing_support::psn_test_redirect(api_, cert_dir_ + "/ca.pem", testing_support::kPsnClientId,
                                                    std::string("https://") + kRedirectHost + "/remoteplay/redirect");
    }));
    ASSERT_NE(redirect.find("code="), std::string::npos) << redirect;
    int status = -1;
    const std::string signed_in = CommandIn(
        "pc",
        std::string(CORVANE_TEST_CTL) + " psn sign-in --redirect '" + redirect + "' --folder '" + DataDir() + "' 2>&1",
        &status);
    ASSERT_EQ(status, 0) << signed_in;
    const std::string account = testing_support::command_output(
        std::string(CORVANE_TEST_CTL) + " account " + kAccount + " --store '" + DataDir() + "/registration.dat' 2>&1",
        &status);
    ASSERT_EQ(status, 0) << account;
  }

  // corvane inside the PC's namespace, owner access allowed, with the
  // virtual controller preloaded into it alone (in sanitizer builds after
  // the sanitizer's runtime, which is told not to mind).
  void StartLauncher() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    launcher_.emplace(
        testing_support::find_tool("ip"),
        std::vector<std::string>{
            "netns", "exec", Namespace("pc"), "env", std::string("LD_PRELOAD=") + CORVANE_TEST_VIRTUAL_PAD,
            "ASAN_OPTIONS=" + std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0",
            CORVANE_TEST_LAUNCHER, "--owner", "--verbose", "--engine", CORVANE_TEST_ENGINE});
    ASSERT_TRUE(launcher_->wait_for_line("Renderer: ", 30000)) << launcher_->text();
  }

  // Reads the launcher's and the console's output for a while, so that
  // neither blocks on a full pipe.
  void Drain(int ms) {
    launcher_->wait_for_line("\x01", ms / 2);
    console_->wait_line("\x01", ms / 2);
  }

  // The number in the strip of the console's picture, letterboxed on the screen.
  std::optional<std::uint32_t> ScreenNumber() {
    return media_test::ScreenNumber(Display(), (*home_) / "screen.xwd", kScreenW, kScreenH, video_w_, video_h_);
  }
  std::vector<std::uint32_t> ReadNumbers(std::size_t count) {
    std::vector<std::uint32_t> seen;
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (seen.size() < count && Clock::now() < end) {
      // Pictures count from 1: an all-black strip is no picture yet.
      const auto n = ScreenNumber();
      if (n && *n > 0 && (seen.empty() || *n != seen.back())) seen.push_back(*n);
      Drain(40);
    }
    return seen;
  }

  // 10 ms blocks of what the disk driver wrote (16-bit stereo, 48000 Hz)
  // whose peak is well above silence: the console's tone.
  int LoudBlocks() const {
    const std::string bytes = test_env::ReadText(Sound());
    constexpr std::size_t kBlock = 480 * 4;
    int loud = 0;
    for (std::size_t at = 0; at + kBlock <= bytes.size(); at += kBlock) {
      int peak = 0;
      for (std::size_t i = at; i < at + kBlock; i += 2) {
        std::int16_t v;
        std::memcpy(&v, bytes.data() + i, 2);
        peak = std::max(peak, std::abs(int{v}));
      }
      if (peak >= 2000) loud++;
    }
    return loud;
  }

  // Whether the console printed a line holding text, waiting up to timeout_ms.
  bool ConsoleSaid(const std::string& text, int timeout_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      for (const std::string& line : console_->lines())
        if (line.find(text) != std::string::npos) return true;
      if (Clock::now() > end) return false;
      Drain(100);
    }
  }

  std::string ConsoleText() const {
    std::string text;
    for (const std::string& line : console_->lines()) text += line + "\n";
    return text;
  }

  // The index of the first launcher line from `from` on that holds text.
  std::optional<std::size_t> LauncherLine(const std::string& text, std::size_t from = 0) const {
    const auto& lines = launcher_->lines();
    for (std::size_t i = from; i < lines.size(); i++)
      if (lines[i].find(text) != std::string::npos) return i;
    return std::nullopt;
  }

  std::optional<test_env::LauncherHome> home_;
  std::list<test_env::ScopedEnv> unset_;
  std::optional<ChildOutput> launcher_;
  int video_w_ = 0, video_h_ = 0;
};

TEST_F(LauncherInternetLab, LinksThroughPsnThenPlaysOverTheInternet) {
  Up("preserving", "preserving");
  StartPsnAndConsole({"--name", "Attic PS5"});
  if (HasFatalFailure()) return;
  MakeHome();
  ASSERT_NO_FATAL_FAILURE(SignInAndSaveAccount());
  ASSERT_NO_FATAL_FAILURE(StartLauncher());
  ChildOutput& launcher = *launcher_;
  // The kept sign-in is renewed at start and the engine lists the account's PS5.
  EXPECT_TRUE(launcher.wait_for_line("PSN: signed in (token valid for ", 20000)) << launcher.text();
  ASSERT_TRUE(launcher.wait_for_line("PSN: 1 PS5 on the account [Living Room]", 20000)) << launcher.text();
  ASSERT_TRUE(Xdotool("search --sync --name '^CORVANE$' windowfocus --sync"));

  // From the intro: owner access, the "Internet play" card (the only one),
  // Link beside the account's PS5 on the PSN screen, and Link on the link
  // screen, the account id being saved already. The intro's length depends
  // on the machine's load, so the round is repeated until the engine links;
  // none of these places holds a widget on the screens before the one meant.
  Clock::time_point link_pressed;
  bool linking = false;
  for (int round = 0; round < 10 && !linking; round++) {
    Xdotool("key shift");
    Pause(700);
    Click(700, 892, 520, 52);  // signin.owner
    Pause(700);
    Click(96, 440, 380, 270);  // card.add
    Pause(700);
    Click(996, 408, 160, 52);  // psn.link.0
    Pause(700);
    link_pressed = Clock::now();
    Click(96, 532, 240, 64);  // link.go
    linking = launcher.wait_for_line("[engine] Linking with a PS5 through PSN", 2000);
  }
  ASSERT_TRUE(linking) << launcher.text();
  // The console's own name, as it hands it over with its keys.
  ASSERT_TRUE(launcher.wait_for_line("[toast] Linked with Attic PS5.", 60000)) << launcher.text();
  const double link_s = SecondsSince(link_pressed);
  EXPECT_TRUE(ConsoleSaid("console-sim: regist linked", 1000)) << ConsoleText();

  // Back home the linked console's card is selected: "Play over the internet".
  Pause(1000);
  Clock::time_point play_pressed;
  bool connecting = false;
  for (int i = 0; i < 5 && !connecting; i++) {
    play_pressed = Clock::now();
    ASSERT_TRUE(Xdotool("mousemove 213 763 click 1"));  // home.play
    connecting = launcher.wait_for_line("[engine] Connecting to the console over the internet", 3000);
  }
  ASSERT_TRUE(connecting) << launcher.text();
  ASSERT_TRUE(launcher.wait_for_line("First video frame shown.", 90000)) << launcher.text();
  const double first_frame_s = SecondsSince(play_pressed);
  ASSERT_TRUE(launcher.wait_for_line("[toast] Press Esc, or hold L3 + R3, for the menu.", 20000)) << launcher.text();
  EXPECT_TRUE(LauncherLine("[engine] Internet play: control hole punch ok")) << launcher.text();

  // The picture's strip rises on the screen.
  std::smatch size;
  for (const auto& line : launcher.lines())
    if (std::regex_search(line, size, std::regex(R"(^Video: (\d+)x(\d+))"))) {
      video_w_ = std::stoi(size[1]);
      video_h_ = std::stoi(size[2]);
    }
  ASSERT_GT(video_h_, 0) << launcher.text();
  const auto seen = ReadNumbers(5);
  ASSERT_GE(seen.size(), 5u) << launcher.text();
  for (std::size_t i = 1; i < seen.size(); i++) EXPECT_GT(seen[i], seen[i - 1]);

  // A second of the console's tone at least reaches the sound device.
  const auto heard_until = Clock::now() + std::chrono::seconds(20);
  while (LoudBlocks() < 100 && Clock::now() < heard_until) Drain(200);
  EXPECT_GE(LoudBlocks(), 100);

  // The controller's state reaches the console from the stream's start;
  // Cross held, then let go (SDL's button 0 is A, the launcher's Cross),
  // reaches it as a button event.
  EXPECT_TRUE(ConsoleSaid("console-sim: stream feedback type", 15000)) << ConsoleText();
  test_env::WriteText(PadState(), "button 0 1\n");
  EXPECT_TRUE(ConsoleSaid("console-sim: media buttons ", 15000)) << ConsoleText();
  test_env::WriteText(PadState(), "button 0 0\n");
  Drain(500);

  // Esc opens the in-stream menu; "End session", its last button, is at
  // (800, 648). The engine ends the session (the link ended one of its own
  // before) and confirms it; the launcher, home again, has the engine search
  // this network once more.
  const std::size_t streamed = *LauncherLine("First video frame shown.");
  const auto after_stream = [&](const std::string& text, std::size_t from, int timeout_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!LauncherLine(text, from) && Clock::now() < end) Drain(100);
    return LauncherLine(text, from);
  };
  std::optional<std::size_t> ended;
  for (int i = 0; i < 5 && !ended; ++i) {
    ASSERT_TRUE(Xdotool("search --sync --name '^CORVANE$' windowfocus --sync key Escape"));
    Pause(1500);
    ASSERT_TRUE(Xdotool("mousemove 800 648 click 1"));
    ended = after_stream("[engine] Session ended: Stopped", streamed, 5000);
  }
  ASSERT_TRUE(ended) << launcher.text();
  EXPECT_TRUE(after_stream("[engine] Discovery running on", *ended, 10000)) << launcher.text();

  std::printf(
      "figure: corvane over the internet: link through PSN %.1f s (link pressed to the toast); Play pressed to the "
      "first frame shown %.1f s\n",
      link_s, first_frame_s);
  launcher.signal(SIGTERM);
  EXPECT_EQ(launcher.finish(15000), 0) << launcher.text();
  launcher_.reset();
}

}  // namespace
