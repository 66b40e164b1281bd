// The corvane program with its real engine signing in to service-sim's PSN
// side on a virtual display, driven from outside as a user would with
// xdotool: owner access, the "Play from anywhere" card, the sign-in page
// handed to a stand-in browser, the redirect address pasted with Ctrl+V from
// the clipboard, Connect, and the engine, without a web API host, saying why
// there is no console list; a restart that renews the kept sign-in, with the
// host now in the launcher's settings, so that the engine lists the
// account's consoles on the PSN screen; sign-out.
#include <SDL.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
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
using testing_support::ServiceSim;

namespace {

constexpr int kStartMs = 20000;
constexpr const char* kClientId = "6f0e3c1a-94b2-4d57-8a10-3be5c27d9f41";  // made up for the test
constexpr const char* kSecret = "Zx98Yw76Vu54Ts32";
// The account's consoles: two PS5, one with Remote Play off, and a PS4 the
// list leaves out.
const std::string kLivingRoom = std::string(63, 'C') + "1";
const std::string kStudy = std::string(63, 'D') + "2";
const std::string kDen = std::string(63, 'E') + "3";

// A click at the centre of a widget given in design units (the window fills
// the display: 1600 × 900 pixels for 1920 × 1080 units).
bool Click(float x, float y, float w, float h) {
  const float scale = 900.0f / 1080.0f;
  return Xdotool("mousemove " + std::to_string(static_cast<int>((x + w / 2) * scale)) + " " +
                 std::to_string(static_cast<int>((y + h / 2) * scale)) + " click 1");
}

// The test's own clipboard on the virtual display: SDL owns the selection
// and answers the launcher's request while its events are pumped.
class Clipboard {
 public:
  Clipboard() { ok_ = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0; }
  ~Clipboard() {
    if (ok_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  bool Set(const std::string& text) { return ok_ && SDL_SetClipboardText(text.c_str()) == 0; }
  void Serve(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      SDL_PumpEvents();
      Pause(10);
    }
  }

 private:
  bool ok_ = false;
};

class LauncherPsn : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"xdotool", "curl"})
      if (platform::find_program(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    if (Display().empty()) GTEST_SKIP() << "Xvfb could not be started";
    home_.emplace(Display(), "dummy");
    home_->SetEnv("LSAN_OPTIONS", "detect_leaks=0");
    // The browser: a stand-in xdg-open that keeps the address it is given.
    const std::string bin = (*home_) / "bin";
    std::filesystem::create_directories(bin);
    test_env::WriteText(bin + "/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + Opened() + "'\n");
    std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
    home_->SetEnv("PATH", bin + ":" + std::string(std::getenv("PATH")));
    sim_.emplace(std::vector<std::string>{"--psn-client", std::string(kClientId) + ":" + kSecret, "--psn-console",
                                          kLivingRoom + ",Living Room", "--psn-console", kStudy + ",Study,off",
                                          "--psn-console", kDen + ",Den,ps4"});
    ASSERT_TRUE(sim_->ready());
    WriteConfig("");
  }
  // The sign-in settings, and the engine's hosts given in extra.
  void WriteConfig(const std::string& extra) {
    test_env::WriteText(home_->DataDir() + "/config.ini",
                        "vsync=0\nfullscreen=0\npsn_auth_host=" + sim_->psn_api() +
                            "\npsn_redirect_host=redirect.psn.localhost\npsn_client_id=" + kClientId +
                            "\npsn_client_secret=" + kSecret + "\n" + extra);
  }
  std::string Opened() const { return (*home_) / "opened.txt"; }
  std::string PsnFile() const { return home_->DataDir() + "/psn.dat"; }

  std::unique_ptr<ChildOutput> Start() {
    auto c = std::make_unique<ChildOutput>(CORVANE_TEST_LAUNCHER,
                                           std::vector<std::string>{"--owner", "--engine", CORVANE_TEST_ENGINE});
    EXPECT_TRUE(c->wait_for_line("Renderer: ", kStartMs)) << c->text();
    return c;
  }
  void Stop(ChildOutput& c) {
    c.signal(SIGTERM);
    EXPECT_EQ(c.finish(15000), 0) << c.text();
  }
  // The launcher's log line for the engine's console list, from "PSN: " on
  // (the log's own prefix left out); "" when none came.
  static std::string ConsoleListLine(ChildOutput& c) {
    if (!c.wait_for_line(" PS5 on the account", 20000)) return "";
    for (const std::string& line : c.lines())
      if (const std::size_t at = line.find("PSN: ");
          at != std::string::npos && line.find(" PS5 on the account") != std::string::npos)
        return line.substr(at);
    return "";
  }
  // From the intro: owner access, the "Play from anywhere" card, then the
  // PSN screen's widget at x, y, w, h, until done() says it acted. The
  // intro's length depends on the machine's load, so the round is repeated;
  // none of these places holds a widget on the screens before the one meant.
  bool OnPsnScreenClick(float x, float y, float w, float h, const std::function<bool()>& done) {
    if (!Xdotool("search --sync --name '^CORVANE$' windowfocus --sync")) return false;
    for (int round = 0; round < 10; round++) {
      Xdotool("key shift");
      Pause(700);
      Click(700, 892, 520, 52);  // signin.owner
      Pause(700);
      Click(96, 440, 380, 270);  // card.add, the only card
      Pause(700);
      Click(x, y, w, h);
      for (int i = 0; i < 20; i++, Pause(100))
        if (done()) return true;
    }
    return false;
  }

  // Only the launcher's settings name the engine's PSN hosts.
  test_env::ScopedEnv api_{"OSE_PSN_API_HOST", nullptr};
  test_env::ScopedEnv push_{"OSE_PSN_PUSH_HOST", nullptr};
  test_env::ScopedEnv profile_{"OSE_PSN_PROFILE_HOST", nullptr};
  std::optional<test_env::LauncherHome> home_;
  std::optional<ServiceSim> sim_;
};

TEST_F(LauncherPsn, SignInByPastingTheRedirectAddressRestartAndSignOut) {
  auto first = Start();
  ASSERT_TRUE(OnPsnScreenClick(96, 370, 380, 64, [&] { return std::filesystem::exists(Opened()); }));  // psn.open
  Pause(200);
  const std::string page = test_env::ReadText(Opened());
  ASSERT_TRUE(page.starts_with("https://" + sim_->psn_api() + "/2.0/oauth/authorize?")) << page;
  const std::string redirect = command_output("curl -s -o /dev/null -w '%{redirect_url}' --cacert '" +
                                              std::string(std::getenv("CORVANE_CA_FILE")) + "' '" + page + "'");
  ASSERT_TRUE(redirect.starts_with("https://redirect.psn.localhost/remoteplay/redirect?")) << redirect;

  Clipboard clipboard;
  ASSERT_TRUE(clipboard.Set(redirect)) << SDL_GetError();
  // Until the field holds the address, Connect is disabled and does nothing:
  // a slow frame that missed the paste is given another.
  bool signed_in = false;
  for (int round = 0; round < 4 && !signed_in; round++) {
    ASSERT_TRUE(Click(96, 540, 900, 64));  // psn.address
    Pause(500);
    ASSERT_TRUE(Xdotool("key ctrl+v"));
    clipboard.Serve(1500);
    ASSERT_TRUE(Click(96, 620, 220, 64));  // psn.connect
    signed_in = first->wait_for_line("PSN: signed in (token valid for ", 5000);
  }
  EXPECT_TRUE(signed_in) << first->text();
  EXPECT_TRUE(sim_->lines().wait_line(" by code", 5000));
  // Without the web API host the list says what is missing.
  EXPECT_EQ(ConsoleListLine(*first),
            "PSN: 0 PS5 on the account (PSN device list failed: the PSN web API host name is not set "
            "(OSE_PSN_API_HOST in the engine's environment))")
      << first->text();
  Pause(500);
  EXPECT_TRUE(std::filesystem::exists(PsnFile()));
  Stop(*first);

  // The kept sign-in is renewed at start. The engine asks PSN with the new
  // token (trusting the service's authority through the environment it
  // inherits), then the sign-in is signed out on the PSN screen.
  WriteConfig("psn_api_host=" + sim_->psn_api() + "\n");
  auto second = Start();
  EXPECT_TRUE(second->wait_for_line("PSN: signed in (token valid for ", 15000)) << second->text();
  EXPECT_TRUE(sim_->lines().wait_line(" by refresh token", 5000));
  EXPECT_EQ(ConsoleListLine(*second), "PSN: 2 PS5 on the account [Living Room] [Study, Remote Play off]")
      << second->text();
  EXPECT_TRUE(sim_->lines().wait_line("GET /api/cloudAssistedNavigation/v2/users/me/clients?platform=PS5", 5000));
  // Signed in: "Signed in ✓", a row for each of the two consoles, then Done
  // and Sign out, which is only there when both rows were drawn (it sits
  // higher while the list is awaited or with fewer rows).
  EXPECT_TRUE(OnPsnScreenClick(336, 520, 220, 64, [&] {  // psn.signout
    return second->wait_for_line("[toast] Signed out of PlayStation Network.", 10);
  })) << second->text();
  EXPECT_FALSE(std::filesystem::exists(PsnFile()));
  Stop(*second);
}

}  // namespace
