// idle_bench: what the launcher costs while nothing happens. Runs corvane on
// its home screen (as `--play` of a console that is not there leaves it:
// owner's home, the search running in the engine, no input) under Xvfb with
// the default settings (vertical sync on, full screen), and prints, over a
// measured span after a short settling time, the launcher process's CPU time
// (all threads, from /proc/<pid>/stat) as a share of one core, the frames it
// drew per second (counted by a preloaded wrapper of SDL_RenderPresent) and
// its resident memory. Goal: no more frames per second than the display
// shows (at most 61 on a 60 Hz screen).
//
//   idle_bench [--seconds N] [--vsync on|off] [--screen WxHxD] [--launcher PATH]
//
// --launcher runs another build of corvane (with "assets" beside it), so a
// change can be measured before and after, back to back.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_output.h"
#include "launcher_home.h"
#include "platform/files.h"
#include "platform/process_usage.h"
#include "test_env.h"
#include "virtual_display.h"

namespace {

constexpr int kStartMs = 60000;
constexpr double kSettleSeconds = 3;
constexpr double kMaxFramesPerSecond = 61;

struct Options {
  double seconds = 20;
  bool vsync = true;
  std::string screen = "1920x1080x24";
  std::string launcher = CORVANE_BENCH_LAUNCHER;
};

void Usage() {
  std::fputs("usage: idle_bench [--seconds N] [--vsync on|off] [--screen WxHxD] [--launcher PATH]\n", stderr);
}

std::optional<Options> Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string v = argv[++i];
    if (a == "--seconds") {
      o.seconds = std::atof(v.c_str());
      if (o.seconds <= 0) return std::nullopt;
    } else if (a == "--vsync" && (v == "on" || v == "off")) {
      o.vsync = v == "on";
    } else if (a == "--screen") {
      o.screen = v;
    } else if (a == "--launcher") {
      o.launcher = v;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

// The frames presented so far, from the counter the wrapper keeps.
std::optional<std::uint64_t> Frames(const std::string& path) {
  const auto bytes = platform::read_file(path, 8);
  if (!bytes || bytes->size() != 8) return std::nullopt;
  std::uint64_t n = 0;
  std::memcpy(&n, bytes->data(), 8);
  return n;
}

std::string LineAfter(const test_env::ChildOutput& c, const std::string& prefix) {
  for (const auto& l : c.lines())
    if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = Parse(argc, argv);
  if (!options) {
    Usage();
    return 2;
  }
  test_env::VirtualDisplay display(options->screen);
  if (display.display().empty()) {
    std::fprintf(stderr, "idle_bench: Xvfb could not be started\n");
    return 1;
  }
  test_env::LauncherHome home(display.display(), "dummy");
  test_env::WriteText(home.DataDir() + "/config.ini",
                      std::string("vsync=") + (options->vsync ? "1" : "0") + "\nfullscreen=1\n");
  const std::string counter = home / "frames";
  test_env::WriteText(counter, std::string(8, '\0'));
  home.SetEnv("IDLE_BENCH_FRAMES", counter);
  home.SetEnv("LD_PRELOAD", CORVANE_BENCH_PRESENT_COUNTER);
  home.SetEnv("OSE_NET_SANDBOX", "1");

  test_env::ChildOutput launcher(options->launcher,
                                 {"--engine", CORVANE_BENCH_ENGINE, "--play", "idle-bench-console-not-there"});
  if (!launcher.wait_for_line("Renderer: ", kStartMs)) {
    std::fprintf(stderr, "idle_bench: the launcher did not start:\n%s", launcher.text().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(kSettleSeconds));

  const auto t0 = std::chrono::steady_clock::now();
  const auto usage0 = platform::process_usage(launcher.pid());
  const auto frames0 = Frames(counter);
  std::this_thread::sleep_for(std::chrono::duration<double>(options->seconds));
  const auto t1 = std::chrono::steady_clock::now();
  const auto usage1 = platform::process_usage(launcher.pid());
  const auto frames1 = Frames(counter);

  launcher.signal(SIGTERM);
  const auto code = launcher.finish(20000);
  if (!usage0 || !usage1 || !frames0 || !frames1) {
    std::fprintf(stderr, "idle_bench: the launcher could not be measured (exit %d):\n%s", code ? *code : -1,
                 launcher.text().c_str());
    return 1;
  }

  const double wall = std::chrono::duration<double>(t1 - t0).count();
  const double cpu = static_cast<double>(usage1->cpu_ns - usage0->cpu_ns) / 1e9 / wall;
  const double fps = static_cast<double>(*frames1 - *frames0) / wall;
  const std::string paced = LineAfter(launcher, "Renderer: presents do not wait for the display; ");
  std::printf("idle_bench: the launcher's home screen under Xvfb %s, vsync %s, %.1f s\n", options->screen.c_str(),
              options->vsync ? "on" : "off", wall);
  std::printf("    renderer       %s%s%s\n", LineAfter(launcher, "Renderer: ").c_str(), paced.empty() ? "" : "; ",
              paced.c_str());
  std::printf("    CPU            %5.1f %% of one core\n", cpu * 100);
  std::printf("    frames drawn   %5.1f per second (goal: at most %.0f): %s\n", fps, kMaxFramesPerSecond,
              fps <= kMaxFramesPerSecond ? "met" : "MISSED");
  std::printf("    resident       %.0f MB, then %.0f MB (peak %.0f MB)\n", static_cast<double>(usage0->resident) / 1e6,
              static_cast<double>(usage1->resident) / 1e6, static_cast<double>(usage1->peak_resident) / 1e6);
  if (!code || *code != 0) std::printf("    the launcher ended with %d after SIGTERM\n", code ? *code : -1);
  return 0;
}
