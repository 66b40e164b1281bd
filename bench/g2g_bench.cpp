// g2g_bench: glass to glass on loopback. console-sim streams its test picture
// (the picture's number in a strip at the top) and writes the time it sends
// each frame; corvane --play shows the stream under Xvfb with a preloaded
// wrapper of SDL_RenderPresent that reads the number back from each picture
// just before it is presented and writes the time the present returned. The
// bench matches the two and prints the delay's p50 and p99 with smooth motion
// off and on (config.ini smooth_motion), and the difference.
//
// The machine renders in software, so the absolute figure is for the record;
// the smooth-motion-on minus off difference is the figure that matters (goal:
// p50 difference at most one frame interval).
//
//   g2g_bench [--seconds N] [--warmup N] [--fps 30|60] [--resolution 720|1080]
//             [--smooth off|on|both] [--replay N] [--screen WxHxD] [--launcher PATH]
//
// --replay N has the console encode N pictures once and send them in a loop,
// for a machine that cannot encode the stream in real time beside the
// launcher (without it the console encodes every frame).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_output.h"
#include "launcher_home.h"
#include "link_store.h"
#include "platform/clock.h"
#include "platform/hex.h"
#include "platform/process.h"
#include "platform/secret_vault.h"
#include "test_env.h"
#include "virtual_display.h"

namespace {

constexpr char kConsole[] = "127.0.0.63";
constexpr char kHostId[] = "A1B2C3D4E5F7";
constexpr int kStartMs = 90000;

struct Options {
  double seconds = 20;
  double warmup = 3;
  int fps = 60;
  int resolution = 720;
  int replay = 0;
  std::vector<bool> smooth = {false, true};
  std::string screen = "1280x720x24";
  std::string launcher = CORVANE_BENCH_LAUNCHER;
};

void Usage() {
  std::fputs(
      "usage: g2g_bench [--seconds N] [--warmup N] [--fps 30|60] [--resolution 720|1080]\n"
      "                 [--smooth off|on|both] [--replay N] [--screen WxHxD] [--launcher PATH]\n",
      stderr);
}

std::optional<Options> Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string v = argv[++i];
    if (a == "--seconds" || a == "--warmup") {
      (a == "--seconds" ? o.seconds : o.warmup) = std::atof(v.c_str());
      if (o.seconds <= 0 || o.warmup < 0) return std::nullopt;
    } else if (a == "--fps" && (v == "30" || v == "60")) {
      o.fps = std::atoi(v.c_str());
    } else if (a == "--resolution" && (v == "720" || v == "1080")) {
      o.resolution = std::atoi(v.c_str());
    } else if (a == "--smooth" && (v == "off" || v == "on" || v == "both")) {
      o.smooth = v == "both" ? std::vector<bool>{false, true} : std::vector<bool>{v == "on"};
    } else if (a == "--replay") {
      o.replay = std::atoi(v.c_str());
      if (o.replay < 0) return std::nullopt;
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

// The console keeps the keys of a link in its link state; registration.dat
// holds the same keys, as after a link through the launcher.
bool Link(const test_env::LauncherHome& home, const std::string& state_path) {
  std::uint8_t credential[4], rp[16];
  for (auto& b : credential) b = static_cast<std::uint8_t>(std::rand());
  for (auto& b : rp) b = static_cast<std::uint8_t>(std::rand());
  const std::string credential_hex = platform::hex_encode(credential);
  test_env::WriteText(state_path,
                      "regist_key=" + credential_hex + "\nrp_key=" + platform::hex_encode(rp) + "\nrp_key_type=2\n");
  corvane::LinkedConsole c;
  // The registration key is the credential's text, padded with zeros.
  std::memcpy(c.regist_key.data(), credential_hex.data(), credential_hex.size());
  std::memcpy(c.rp_key.data(), rp, sizeof rp);
  c.name = "Sim PS5";
  c.target = 1000100;
  c.mac = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf7};
  platform::SecretVault::Options o;
  o.key_file = home.DataDir() + "/protect.key";
  o.keyring_scope = home.DataDir();
  o.use_keyring = false;
  platform::SecretVault vault(o);
  corvane::LinkStore store;
  store.account_id_set = true;
  store.account_id = {1, 2, 3, 4, 5, 6, 7, 8};
  store.AddOrReplace(c);
  return corvane::SaveLinks(home.DataDir() + "/registration.dat", vault, store);
}

// Reads what arrived from both children for a while, so that neither blocks
// on a full pipe while it is measured.
void Drain(test_env::ChildOutput& a, test_env::ChildOutput& b, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    a.wait_for_line("\x01", 100);
    b.wait_for_line("\x01", 100);
  }
}

struct Figures {
  bool ok = false;
  std::size_t shown = 0, matched = 0;
  double sent_fps = 0, shown_fps = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  std::string pace;  // the launcher's last "Pace" line
};

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

// Send times by the number the picture shows: in a live stream the number
// is the frame's index (indexes repeat every 65536 frames); a replay sends its
// N pictures over and over, always starting again from the first, so the
// order in which their hashes first appear numbers them 1 to N.
std::multimap<std::uint32_t, std::uint64_t> ReadSends(const std::string& path, bool replay) {
  std::multimap<std::uint32_t, std::uint64_t> sends;
  std::map<std::string, std::uint32_t> replay_numbers;
  std::ifstream in(path);
  std::string line, hash;
  std::uint64_t ns = 0;
  std::uint32_t index = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    if (!(fields >> hash >> ns >> index)) continue;
    if (replay)
      index = replay_numbers.emplace(hash, static_cast<std::uint32_t>(replay_numbers.size() + 1)).first->second;
    sends.emplace(index, ns);
  }
  return sends;
}

Figures Run(const Options& o, bool smooth, const std::string& keys) {
  Figures fig;
  test_env::VirtualDisplay display(o.screen);
  if (display.display().empty()) {
    std::fprintf(stderr, "g2g_bench: Xvfb could not be started\n");
    return fig;
  }
  test_env::LauncherHome home(display.display(), "dummy");
  const std::string state = home / "console.state", sends_path = home / "sends.txt",
                    presents_path = home / "presents.txt";
  if (!Link(home, state)) {
    std::fprintf(stderr, "g2g_bench: registration.dat could not be written\n");
    return fig;
  }
  test_env::WriteText(home.DataDir() + "/config.ini",
                      "vsync=1\nfullscreen=1\nauto_quality=0\nhardware_decode=0\nshow_stats=0\nresolution=" +
                          std::to_string(o.resolution) + "\nfps=" + std::to_string(o.fps) +
                          "\nsmooth_motion=" + (smooth ? "1" : "0") + "\n");
  home.SetEnv("OSE_KEY_FILE", keys);
  home.SetEnv("OSE_NET_SANDBOX", "1");

  std::vector<std::string> console_args = {
      "--kind", "ps5",       "--bind", kConsole, "--port",  "9302",          "--keys",   keys,      "--link-state",
      state,    "--host-id", kHostId,  "--name", "Sim PS5", "--frame-times", sends_path, "--fault", "senkusha-off"};
  if (o.replay > 0) {
    console_args.push_back("--fault");
    console_args.push_back("media-replay=" + std::to_string(o.replay));
  }
  test_env::ChildOutput console(CORVANE_BENCH_CONSOLE_SIM, console_args);
  if (!console.wait_for_line("listening on", 10000)) {
    std::fprintf(stderr, "g2g_bench: console-sim did not start:\n%s", console.text().c_str());
    return fig;
  }

  // Only the launcher gets the probe.
  home.SetEnv("G2G_BENCH_PRESENTS", presents_path);
  home.SetEnv("G2G_BENCH_VIDEO", o.resolution == 720 ? "1280x720" : "1920x1080");
  home.SetEnv("LD_PRELOAD", CORVANE_BENCH_PRESENT_PROBE);
  test_env::ChildOutput launcher(o.launcher, {"--engine", CORVANE_BENCH_ENGINE, "--play", kConsole});
  ::unsetenv("LD_PRELOAD");
  if (!launcher.wait_for_line("First video frame shown.", kStartMs)) {
    std::fprintf(stderr, "g2g_bench: no picture was shown:\n%s", launcher.text().c_str());
    launcher.signal(SIGTERM);
    launcher.finish(20000);
    return fig;
  }
  Drain(launcher, console, o.warmup);
  const std::uint64_t from = platform::monotonic_ns();
  Drain(launcher, console, o.seconds);
  const std::uint64_t to = platform::monotonic_ns();
  launcher.signal(SIGTERM);
  launcher.finish(20000);
  console.write_input("quit\n");
  console.finish(10000);
  for (const auto& l : launcher.lines())
    if (l.find("Pace ") != std::string::npos) fig.pace = l;

  const auto sends = ReadSends(sends_path, o.replay > 0);
  std::vector<double> delays;
  std::ifstream presents(presents_path);
  std::uint32_t number = 0;
  std::uint64_t shown_ns = 0;
  while (presents >> number >> shown_ns) {
    if (shown_ns < from || shown_ns >= to) continue;
    fig.shown++;
    // The latest send of that picture before the present.
    std::optional<std::uint64_t> sent;
    const auto [first, last] = sends.equal_range(o.replay > 0 ? number : number & 0xffff);
    for (auto it = first; it != last; ++it)
      if (it->second <= shown_ns && (!sent || it->second > *sent)) sent = it->second;
    if (!sent) continue;
    fig.matched++;
    delays.push_back(static_cast<double>(shown_ns - *sent) / 1e6);
  }
  std::sort(delays.begin(), delays.end());
  const double span_s = static_cast<double>(to - from) / 1e9;
  fig.shown_fps = static_cast<double>(fig.shown) / span_s;
  fig.sent_fps = static_cast<double>(std::count_if(sends.begin(), sends.end(),
                                                   [&](const auto& s) { return s.second >= from && s.second < to; })) /
                 span_s;
  fig.p50_ms = Percentile(delays, 0.50);
  fig.p99_ms = Percentile(delays, 0.99);
  fig.max_ms = delays.empty() ? 0 : delays.back();
  fig.ok = !delays.empty();
  if (!fig.ok) std::fprintf(stderr, "g2g_bench: no shown picture could be matched:\n%s", launcher.text().c_str());
  return fig;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = Parse(argc, argv);
  if (!options) {
    Usage();
    return 2;
  }
  const test_env::TempDir keys_dir;
  const std::string keys = keys_dir / "keys.txt";
  if (platform::run_program(CORVANE_BENCH_VECTORS, {"make-keys", keys}, 30000) != 0) {
    std::fprintf(stderr, "g2g_bench: quorin-vectors make-keys failed\n");
    return 1;
  }

  const double interval_ms = 1000.0 / options->fps;
  std::printf(
      "g2g_bench: console-sim to the launcher's present on loopback, %dp%d, software decode under Xvfb %s, "
      "%.0f s measured after %.0f s, %s\n",
      options->resolution, options->fps, options->screen.c_str(), options->seconds, options->warmup,
      options->replay > 0 ? ("a replay of " + std::to_string(options->replay) + " pictures").c_str()
                          : "every picture encoded live");
  std::map<bool, Figures> figures;
  for (const bool smooth : options->smooth) {
    const Figures f = Run(*options, smooth, keys);
    if (!f.ok) return 1;
    figures[smooth] = f;
    std::printf(
        "    smooth motion %-3s  p50 %6.1f ms  p99 %6.1f ms  max %6.1f ms  (%zu pictures shown, %.1f per "
        "second of %.1f sent, %zu matched)\n",
        smooth ? "on" : "off", f.p50_ms, f.p99_ms, f.max_ms, f.shown, f.shown_fps, f.sent_fps, f.matched);
    if (!f.pace.empty()) std::printf("        last window: %s\n", f.pace.c_str());
  }
  if (figures.size() == 2) {
    const double d50 = figures[true].p50_ms - figures[false].p50_ms;
    const double d99 = figures[true].p99_ms - figures[false].p99_ms;
    std::printf(
        "    on minus off       p50 %+6.1f ms  p99 %+6.1f ms  (goal: p50 difference at most one frame "
        "interval, %.1f ms): %s\n",
        d50, d99, interval_ms, d50 <= interval_ms ? "met" : "MISSED");
  }
  return 0;
}
