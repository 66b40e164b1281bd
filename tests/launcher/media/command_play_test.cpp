// corvane --play against the fake engine's console on a virtual display:
// the picture is read from the screen, the sound from SDL's disk driver, and
// the keyboard comes from xdotool.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>

#include "../child_output.h"
#include "../launcher_home.h"
#include "../virtual_display.h"
#include "line_child.h"
#include "link_store.h"
#include "media_fixture.h"
#include "platform/process.h"
#include "platform/secret_vault.h"
#include "screen_strip.h"
#include "strip_video.h"
#include "test_keys.h"

using test_env::ChildOutput;

namespace {

// The launcher's first window size: with no window manager on the virtual
// display, a full-screen window keeps the size it was made with.
constexpr int kScreenW = 1600;
constexpr int kScreenH = 900;
constexpr int kStartMs = 30000;
constexpr char kHostId[] = "A1B2C3D4E5F6";

class CommandPlay : public testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = new test_env::VirtualDisplay("1600x900x24"); }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    if (display_->display().empty()) GTEST_SKIP() << "Xvfb could not be started";
    if (platform::find_program("xwd").empty() || platform::find_program("xdotool").empty())
      GTEST_SKIP() << "xwd and xdotool are needed";
    home_.emplace(display_->display(), "disk");
    home_->SetEnv("SDL_DISKAUDIOFILE", Sound());
    home_->SetEnv("FAKE_ENGINE_MODE", "console");
    home_->SetEnv("FAKE_ENGINE_RECORD", Record());
    home_->SetEnv("FAKE_CONSOLE_NAME", "Fake PS5");
    home_->SetEnv("FAKE_CONSOLE_HOST_ID", kHostId);
    // In sanitizer builds: Mesa's software GL driver leaves allocations behind
    // when the launcher's window closes and the driver is unloaded, where the
    // leak checker can no longer name it. Leaks of the play path itself are
    // checked by the media tests in their own processes.
    home_->SetEnv("LSAN_OPTIONS", "detect_leaks=0");
    Link();
  }

  std::string Sound() const { return (*home_) / "sound.raw"; }
  std::string Record() const { return (*home_) / "engine.txt"; }

  // registration.dat with the console linked, protected the way the launcher protects it.
  void Link() {
    corvane::LinkedConsole c;
    for (std::uint8_t i = 0; i < 16; i++) {
      c.regist_key[i] = static_cast<std::uint8_t>(0x30 + i);
      c.rp_key[i] = static_cast<std::uint8_t>(0x80 + i);
    }
    c.name = "Fake PS5";
    SaveLink(c);
  }
  void SaveLink(corvane::LinkedConsole c, bool with_account = true) {
    platform::SecretVault::Options o;
    o.key_file = home_->DataDir() + "/protect.key";
    o.keyring_scope = home_->DataDir();
    o.use_keyring = false;
    platform::SecretVault vault(o);
    corvane::LinkStore store;
    store.account_id_set = with_account;
    if (with_account) store.account_id = {1, 2, 3, 4, 5, 6, 7, 8};
    c.target = 1000100;
    c.mac = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6};
    store.AddOrReplace(c);
    ASSERT_TRUE(corvane::SaveLinks(home_->DataDir() + "/registration.dat", vault, store));
  }

  // The number in the strip on the screen, where a w x h picture shows letterboxed.
  std::optional<std::uint32_t> ScreenNumber(int w = 640, int h = 360) {
    return media_test::ScreenNumber(display_->display(), (*home_) / "screen.xwd", kScreenW, kScreenH, w, h);
  }

  // The numbers the screen shows until `count` different ones were read.
  std::vector<std::uint32_t> ReadRisingNumbers(std::size_t count, int w = 640, int h = 360) {
    std::vector<std::uint32_t> seen;
    media_test::WaitFor(
        [&] {
          // Pictures count from 1: an all-black strip is no picture yet.
          const auto n = ScreenNumber(w, h);
          if (n && *n > 0 && (seen.empty() || *n != seen.back())) seen.push_back(*n);
          return seen.size() >= count;
        },
        60000);
    return seen;
  }

  // The longest run of samples that follow the fake console's count (each one more, wrapping at 20000).
  std::size_t CountingRun() {
    const std::string bytes = test_env::ReadText(Sound());
    std::size_t best = 0, run = 0;
    std::int16_t prev = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      std::int16_t v;
      std::memcpy(&v, bytes.data() + i, 2);
      run = (v != 0 && (v == prev + 1 || (v == 1 && prev == 20000))) ? run + 1 : 0;
      best = std::max(best, run);
      prev = v;
    }
    return best;
  }

  std::vector<std::string> RecordLines(const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(test_env::ReadText(Record()));
    for (std::string line; std::getline(in, line);)
      if (line == prefix || line.starts_with(prefix + " ")) out.push_back(line);
    return out;
  }

  void PressEscape() {
    platform::run_program(platform::find_program("xdotool"),
                          {"search", "--name", "^CORVANE$", "windowfocus", "key", "Escape"}, 10000);
  }

  static test_env::VirtualDisplay* display_;
  std::optional<test_env::LauncherHome> home_;
};

test_env::VirtualDisplay* CommandPlay::display_ = nullptr;

TEST_F(CommandPlay, WakesStreamsPictureAndSoundAndEndsOnEscape) {
  home_->SetEnv("FAKE_CONSOLE_STATE", "rest");
  ChildOutput launcher(CORVANE_TEST_LAUNCHER, {"--engine", CORVANE_TEST_FAKE_ENGINE, "--play", "Fake PS5"});
  ASSERT_TRUE(launcher.wait_for_line("Play: waking Fake PS5 from rest mode", kStartMs)) << launcher.text();
  ASSERT_TRUE(launcher.wait_for_line("First video frame shown.", kStartMs)) << launcher.text();
  ASSERT_TRUE(launcher.wait_for_line("Connect: streaming ", 1000)) << launcher.text();

  // The wake named the console's address, registration key and MAC.
  const auto wakes = RecordLines("12");
  ASSERT_FALSE(wakes.empty());
  EXPECT_EQ(wakes[0], "12 090000003132372e302e302e39303132333435363738393a3b3c3d3e3f01a1b2c3d4e5f6");
  // The session start carries the keys and the account id from registration.dat.
  const auto starts = RecordLines("40");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(
      starts[0].starts_with("40 090000003132372e302e302e3901"
                            "303132333435363738393a3b3c3d3e3f"
                            "808182838485868788898a8b8c8d8e8f"
                            "0102030405060708"))
      << starts[0];

  // The stream shows full screen: the numbers read from it keep rising.
  const auto seen = ReadRisingNumbers(3);
  ASSERT_GE(seen.size(), 3u);
  for (std::size_t i = 1; i < seen.size(); i++) EXPECT_GT(seen[i], seen[i - 1]);
  // The sound device plays the console's samples.
  EXPECT_TRUE(media_test::WaitFor([&] { return CountingRun() > 4800; }, 10000));

  PressEscape();
  ASSERT_TRUE(launcher.wait_for_line("Session ended: stopped on request", 10000)) << launcher.text();
  EXPECT_EQ(RecordLines("41").size(), 1u);
  launcher.signal(SIGTERM);
  EXPECT_EQ(launcher.finish(15000), 0) << launcher.text();
}

TEST_F(CommandPlay, AsksForTheLoginPinOnTheTerminal) {
  home_->SetEnv("FAKE_CONSOLE_PIN", "12345678");
  ChildOutput launcher(CORVANE_TEST_LAUNCHER, {"--engine", CORVANE_TEST_FAKE_ENGINE, "--play", "127.0.0.9"});
  ASSERT_TRUE(launcher.wait_for_line("PIN: the PS5 asks for its login PIN.", kStartMs)) << launcher.text();
  ASSERT_TRUE(launcher.write_input("1111\n"));
  ASSERT_TRUE(launcher.wait_for_line("PIN: that PIN was not accepted.", 10000)) << launcher.text();
  ASSERT_TRUE(launcher.write_input("12345678\n"));
  ASSERT_TRUE(launcher.wait_for_line("First video frame shown.", kStartMs)) << launcher.text();
  const auto pins = RecordLines("43");
  ASSERT_EQ(pins.size(), 2u);
  EXPECT_EQ(pins[0], "43 0400000031313131");
  EXPECT_EQ(pins[1], "43 080000003132333435363738");
  // The PIN never reaches the log.
  EXPECT_EQ(launcher.text().find("12345678"), std::string::npos);
  launcher.signal(SIGTERM);
  EXPECT_EQ(launcher.finish(15000), 0) << launcher.text();
  // Closing the launcher stops the running session first.
  EXPECT_EQ(RecordLines("41").size(), 1u);
}

TEST_F(CommandPlay, WithoutAnAccountIdTheLinkScreenAsksForIt) {
  // As `ostrel-ctl link` without --account leaves a console.
  corvane::LinkedConsole c;
  c.name = "Fake PS5";
  SaveLink(c, false);
  ChildOutput launcher(CORVANE_TEST_LAUNCHER, {"--engine", CORVANE_TEST_FAKE_ENGINE, "--play", "Fake PS5"});
  ASSERT_TRUE(launcher.wait_for_line("Play: no PSN account id is saved. Enter your PSN account id on the link screen",
                                     kStartMs))
      << launcher.text();
  launcher.signal(SIGTERM);
  EXPECT_EQ(launcher.finish(15000), 0) << launcher.text();
  EXPECT_TRUE(RecordLines("40").empty());
}

// The same path with the real engine and the simulated console on loopback.
// The console keeps the keys it handed out at linking in its link state, and
// registration.dat holds the same keys, as after a link through the launcher.
class CommandPlayEngine : public CommandPlay {
 protected:
  static constexpr char kConsole[] = "127.0.0.62";

  void SetUp() override {
    CommandPlay::SetUp();
    if (IsSkipped()) return;
    keys_ = testing_support::make_test_keys();
    ASSERT_FALSE(keys_.empty());
    keys_dir_ = keys_.substr(0, keys_.find_last_of('/'));
    home_->SetEnv("OSE_KEY_FILE", keys_);
    home_->SetEnv("OSE_NET_SANDBOX", "1");
    // 720p at 30 frames per second keeps the software paths light on a busy
    // machine; the pictures go through smooth motion's pacing.
    test_env::WriteText(home_->DataDir() + "/config.ini",
                        "vsync=0\nfullscreen=0\nresolution=720\nfps=30\nhardware_decode=0\nsmooth_motion=1\n");
    LinkWithConsoleState();
  }
  void TearDown() override {
    if (!keys_dir_.empty()) std::filesystem::remove_all(keys_dir_);
  }

  void LinkWithConsoleState() {
    std::array<std::uint8_t, 4> credential{};
    std::array<std::uint8_t, 16> rp{};
    for (auto& b : credential) b = static_cast<std::uint8_t>(std::rand());
    for (auto& b : rp) b = static_cast<std::uint8_t>(std::rand());
    auto hex = [](const auto& bytes) {
      std::string out;
      char two[3];
      for (std::uint8_t b : bytes) {
        std::snprintf(two, sizeof(two), "%02x", b);
        out += two;
      }
      return out;
    };
    const std::string credential_hex = hex(credential), rp_hex = hex(rp);
    test_env::WriteText(State(), "regist_key=" + credential_hex + "\nrp_key=" + rp_hex + "\nrp_key_type=2\n");

    corvane::LinkedConsole c;
    // The registration key is the credential's text, padded with zeros.
    std::memcpy(c.regist_key.data(), credential_hex.data(), credential_hex.size());
    std::copy(rp.begin(), rp.end(), c.rp_key.begin());
    c.name = "Sim PS5";
    SaveLink(c);
  }

  std::string State() const { return keys_dir_ + "/console.state"; }

  // Samples written by the sound device that are not silence.
  std::size_t SoundingSamples() {
    const std::string bytes = test_env::ReadText(Sound());
    std::size_t n = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      std::int16_t v;
      std::memcpy(&v, bytes.data() + i, 2);
      n += v != 0;
    }
    return n;
  }

  std::string keys_, keys_dir_;
};

TEST_F(CommandPlayEngine, StreamsTheSimulatedConsoleAndEndsOnEscape) {
  testing_support::LineChild sim(
      CORVANE_TEST_CONSOLE_SIM, {"--kind", "ps5", "--bind", kConsole, "--port", "9302", "--keys", keys_, "--link-state",
                                 State(), "--host-id", kHostId, "--name", "Sim PS5"});
  ASSERT_TRUE(sim.wait_line("listening on"));
  ChildOutput launcher(CORVANE_TEST_LAUNCHER, {"--engine", CORVANE_TEST_ENGINE, "--play", kConsole});
  ASSERT_TRUE(launcher.wait_for_line("First video frame shown.", kStartMs)) << launcher.text();

  const auto seen = ReadRisingNumbers(3, 1280, 720);
  ASSERT_GE(seen.size(), 3u) << launcher.text();
  for (std::size_t i = 1; i < seen.size(); i++) EXPECT_GT(seen[i], seen[i - 1]);
  EXPECT_TRUE(media_test::WaitFor([&] { return SoundingSamples() > 4800; }, 20000)) << launcher.text();

  // The console's feedback reaches the launcher's controller path: with no
  // DualSense here, haptics are played as rumble.
  ASSERT_TRUE(sim.send_line("stream pad17 0100000000000000000000000202000000"));
  ASSERT_TRUE(sim.send_line("stream haptics 3 4006c0f9800c0000"));
  EXPECT_TRUE(launcher.wait_for_line("Console feedback intensity: vibration 2, triggers 2 (0 off .. 3 strong)", 10000))
      << launcher.text();
  EXPECT_TRUE(launcher.wait_for_line("Haptics: playing as rumble (no DualSense sound device).", 10000))
      << launcher.text();

  // Escape sends 41; only the engine's 152 ends the session "on request".
  PressEscape();
  ASSERT_TRUE(launcher.wait_for_line("Play: ending the session", 10000)) << launcher.text();
  ASSERT_TRUE(launcher.wait_for_line("Session ended: stopped on request", 15000)) << launcher.text();
  launcher.signal(SIGTERM);
  EXPECT_EQ(launcher.finish(15000), 0) << launcher.text();
}

}  // namespace
