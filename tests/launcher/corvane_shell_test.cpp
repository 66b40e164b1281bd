// The corvane program end to end, on a virtual display.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <list>
#include <memory>
#include <optional>

#include "child_output.h"
#include "launcher_home.h"
#include "ostrel/messages.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "test_env.h"
#include "virtual_display.h"

using test_env::ChildOutput;
using test_env::ScopedEnv;
using test_env::TempDir;
using test_env::VirtualDisplay;

namespace {

constexpr int kStartMs = 20000;
const std::string kHelloLine =
    "Engine " + std::string(ostrel::kEngineVersionText) + ", protocol " + std::to_string(ostrel::kProtocolVersion);

class CorvaneShell : public testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = new VirtualDisplay(); }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    if (display_->display().empty()) GTEST_SKIP() << "Xvfb could not be started";
    launcher_.emplace(display_->display(), "dummy");
    // In sanitizer builds: Mesa's software GL driver leaves allocations behind
    // when the window closes and the driver is unloaded, where the leak
    // checker can no longer name it. The launcher's own parts are leak-checked
    // by the interface and media tests in their own processes.
    launcher_->SetEnv("LSAN_OPTIONS", "detect_leaks=0");
  }

  std::string DataDir() const { return launcher_->DataDir(); }

  // An engine that notes its process id and then is the real engine.
  std::string RecordingEngine() const {
    const std::string path = (*launcher_) / "engine/ostrel-engine";
    std::filesystem::create_directories((*launcher_) / "engine");
    test_env::WriteText(path, "#!/bin/sh\necho $$ > '" + ((*launcher_) / "engine.pid") + "'\nexec '" +
                                  std::string(CORVANE_TEST_ENGINE) + "' \"$@\"\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  static VirtualDisplay* display_;
  std::optional<test_env::LauncherHome> launcher_;
};

VirtualDisplay* CorvaneShell::display_ = nullptr;

// Index of the first line containing text, or -1.
long IndexOf(const std::vector<std::string>& lines, const std::string& text) {
  for (std::size_t i = 0; i < lines.size(); i++)
    if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
  return -1;
}

}  // namespace

TEST_F(CorvaneShell, HandshakeHandOverAndOrderlyShutdownOnSigterm) {
  ChildOutput first(CORVANE_TEST_LAUNCHER, {"--engine", RecordingEngine()});
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(first.wait_for_line(kHelloLine, kStartMs)) << first.text();
  const int engine_pid = std::stoi(test_env::ReadText((*launcher_) / "engine.pid"));
  EXPECT_EQ(::kill(engine_pid, 0), 0);

  // The link handler is registered for this user.
  const std::string entry = test_env::ReadText((*launcher_) / "data/applications/corvane.desktop");
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/corvane;\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Exec=\"" + platform::full_path(CORVANE_TEST_LAUNCHER) + "\" --url %u\n"), std::string::npos)
      << entry;

  // A second start hands its link action over and leaves at once.
  ChildOutput second(CORVANE_TEST_LAUNCHER, {"--url", "corvane://play"});
  EXPECT_EQ(second.finish(10000), 0) << second.text();
  EXPECT_EQ(second.text(), "");
  EXPECT_TRUE(first.wait_for_line("Link action 0x2", 5000)) << first.text();
  ChildOutput plain(CORVANE_TEST_LAUNCHER, {});
  EXPECT_EQ(plain.finish(10000), 0);
  EXPECT_TRUE(first.wait_for_line("Link action 0x1", 5000)) << first.text();

  // Snapshot mode runs beside it and registers nothing.
  std::filesystem::remove((*launcher_) / "data/applications/corvane.desktop");
  // Its start is enough here: the pictures are the snapshot test's, and
  // drawing them at full size takes minutes on a software display.
  ChildOutput snapshot(CORVANE_TEST_LAUNCHER, {"--snapshot", (*launcher_) / "shots", "--engine", RecordingEngine()});
  EXPECT_TRUE(snapshot.wait_for_line("Renderer: ", kStartMs)) << snapshot.text();
  snapshot.signal(SIGTERM);
  EXPECT_EQ(snapshot.finish(kStartMs), 0) << snapshot.text();
  EXPECT_FALSE(platform::path_exists((*launcher_) / "data/applications/corvane.desktop"));

  first.signal(SIGTERM);
  const auto code = first.finish(15000);
  EXPECT_EQ(code, 0) << first.text();
  const auto& lines = first.lines();
  const long starting = IndexOf(lines, "CORVANE starting");
  const long engine = IndexOf(lines, "Engine: " + (*launcher_) / "engine/ostrel-engine");
  const long renderer = IndexOf(lines, "Renderer: ");
  const long hello = IndexOf(lines, kHelloLine);
  const long closed = IndexOf(lines, "CORVANE closed");
  EXPECT_EQ(starting, 0) << first.text();
  EXPECT_GT(engine, starting);
  EXPECT_GT(renderer, engine);
  EXPECT_GT(hello, renderer);
  EXPECT_EQ(closed, static_cast<long>(lines.size()) - 1) << first.text();
  // The engine was stopped (and reaped) before the launcher ended.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(engine_pid)));
  // The log file holds the same run.
  const std::string log = test_env::ReadText(DataDir() + "/corvane.log");
  EXPECT_EQ(log.rfind("CORVANE starting\n", 0), 0u) << log;
  EXPECT_TRUE(log.ends_with("CORVANE closed\n")) << log;
}

TEST_F(CorvaneShell, EngineNamingAFolderIsNotFoundAndNotSearched) {
  // An engine the search would find is ignored when --engine names something else.
  ScopedEnv engine("CORVANE_ENGINE", CORVANE_TEST_ENGINE);
  ChildOutput launcher(CORVANE_TEST_LAUNCHER, {"--engine", launcher_->str()});
  ASSERT_TRUE(launcher.wait_for_line("Renderer: ", kStartMs)) << launcher.text();
  EXPECT_NE(IndexOf(launcher.lines(), "Engine: ostrel-engine was not found."), -1) << launcher.text();
  // The launcher keeps running without its engine, and ends on an interrupt.
  launcher.signal(SIGINT);
  EXPECT_EQ(launcher.finish(15000), 0) << launcher.text();
  EXPECT_EQ(IndexOf(launcher.lines(), "Engine ostrel-engine"), -1);
  EXPECT_NE(IndexOf(launcher.lines(), "CORVANE closed"), -1);
  // The build puts the assets beside the launcher: the logo loaded.
  EXPECT_EQ(IndexOf(launcher.lines(), "Logo not found at "), -1) << launcher.text();
}

TEST_F(CorvaneShell, StoppedEngineIsToldOnce) {
  // An engine that ends at once.
  const std::string path = (*launcher_) / "quitter";
  test_env::WriteText(path, "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  ChildOutput launcher(CORVANE_TEST_LAUNCHER, {"--engine", path});
  ASSERT_TRUE(launcher.wait_for_line("[toast] The streaming engine stopped. Restart CORVANE.", kStartMs))
      << launcher.text();
  launcher.signal(SIGTERM);
  EXPECT_EQ(launcher.finish(15000), 0);
  long toasts = 0;
  for (const auto& l : launcher.lines()) toasts += l.find("[toast]") != std::string::npos;
  EXPECT_EQ(toasts, 1);
}

TEST_F(CorvaneShell, NoDisplayEndsWithExitCodeOne) {
  // X11 only, with no server behind the display: SDL must not fall back to another video driver.
  ScopedEnv display("DISPLAY", ":59999");
  ScopedEnv driver("SDL_VIDEODRIVER", "x11");
  ChildOutput launcher(CORVANE_TEST_LAUNCHER, {"--engine", launcher_->str()});
  EXPECT_EQ(launcher.finish(kStartMs), 1) << launcher.text();
  EXPECT_NE(IndexOf(launcher.lines(), "SDL: "), -1) << launcher.text();
  EXPECT_NE(IndexOf(launcher.lines(), "CORVANE closed"), -1);
}
