// g2g_bench: glass to glass on loopback. console-sim streams its test picture
// (the picture's number in a strip at the top) and writes the time it sends
// each frame; corvane --play shows the stream under Xvfb with a preloaded
// wrapper of SDL_RenderPresent that reads the number back from each picture
// just before it is presented and writes the time the present returned. The
// bench matches the two and prints the delay's p50 and p99 with smooth motion
// off and on (config.ini smooth_motion), and the difference.
//
// --path cloud measures cloud play instead: agent-sim streams the same
// picture over WebRTC and writes its send times (just before a frame's last
// RTP packet leaves), a signed-in user plays the cloud card of service-sim's
// website (pressed with xdotool), and the same wrapper reads the presents.
// --path both prints the two paths one under the other, smooth motion as given.
//
// The machine renders in software, so the absolute figure is for the record;
// the smooth-motion-on minus off difference is the figure that matters (goal:
// p50 difference at most one frame interval).
//
//   g2g_bench [--seconds N] [--warmup N] [--fps 30|60] [--resolution 720|1080]
//             [--smooth off|on|both] [--replay N] [--screen WxHxD] [--launcher PATH]
//             [--path local|cloud|both] [--loss PERMILLE] [--gst-latency on|off]
//
// --loss has agent-sim drop that share of its first video sends (cloud only).
// --gst-latency on runs GStreamer's latency tracer in the launcher (cloud
// only; it slows the launcher, so its glass-to-glass figure is not the one to
// quote) and prints how long each element of the WebRTC receive chain held
// the buffers that reached a sink, webrtcbin's jitter buffers among them.
// --replay N has the console encode N pictures once and send them in a loop,
// for a machine that cannot encode the stream in real time beside the
// launcher (without it the console encodes every frame).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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
  std::vector<bool> cloud = {false};  // the paths: local play, cloud play
  int loss_permille = 0;
  bool gst_latency = false;  // cloud: GStreamer's latency tracer in the launcher
};

void Usage() {
  std::fputs(
      "usage: g2g_bench [--seconds N] [--warmup N] [--fps 30|60] [--resolution 720|1080]\n"
      "                 [--smooth off|on|both] [--replay N] [--screen WxHxD] [--launcher PATH]\n"
      "                 [--path local|cloud|both] [--loss PERMILLE] [--gst-latency on|off]\n",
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
    } else if (a == "--path" && (v == "local" || v == "cloud" || v == "both")) {
      o.cloud = v == "both" ? std::vector<bool>{false, true} : std::vector<bool>{v == "cloud"};
    } else if (a == "--gst-latency" && (v == "on" || v == "off")) {
      o.gst_latency = v == "on";
    } else if (a == "--loss") {
      o.loss_permille = std::atoi(v.c_str());
      if (o.loss_permille < 0 || o.loss_permille > 1000) return std::nullopt;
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
  std::string pace;      // the launcher's last "Pace" line
  std::string elements;  // with --gst-latency: what each traced element held buffers for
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

// Measures a launcher that shows the sender's picture: after the warm-up,
// each present's number against the sender's latest send of it.
Figures Measure(const Options& o, test_env::ChildOutput& launcher, test_env::ChildOutput& sender,
                const std::string& sends_path, const std::string& presents_path) {
  Figures fig;
  Drain(launcher, sender, o.warmup);
  const std::uint64_t from = platform::monotonic_ns();
  Drain(launcher, sender, o.seconds);
  const std::uint64_t to = platform::monotonic_ns();
  launcher.signal(SIGTERM);
  launcher.finish(20000);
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
  const Figures fig_measured = Measure(o, launcher, console, sends_path, presents_path);
  console.write_input("quit\n");
  console.finish(10000);
  return fig_measured;
}

// The latency tracer's element records: per element name (numbers dropped,
// so that every jitter buffer counts as one), p50, p99 and max of the time
// from a buffer entering the element to it leaving.
std::string ElementLatencies(const std::string& path) {
  std::map<std::string, std::vector<double>> held;
  std::ifstream in(path);
  const std::string element_key = "element=(string)", time_key = "time=(guint64)";
  for (std::string line; std::getline(in, line);) {
    if (line.find("element-latency") == std::string::npos) continue;
    const auto e = line.find(element_key), t = line.find(time_key);
    if (e == std::string::npos || t == std::string::npos) continue;
    std::string name = line.substr(e + element_key.size());
    name = name.substr(0, name.find_first_of(", "));
    while (!name.empty() && std::isdigit(static_cast<unsigned char>(name.back()))) name.pop_back();
    // The tracer's description of its record names no element.
    if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) continue;
    const double ms = std::atof(line.c_str() + t + time_key.size()) / 1e6;
    // The tracer sometimes subtracts a later stamp from an earlier one, and
    // the unsigned difference wraps: no element holds a buffer for an hour.
    if (ms < 3.6e6) held[name].push_back(ms);
  }
  std::string text;
  for (auto& [name, ms] : held) {
    std::sort(ms.begin(), ms.end());
    char row[200];
    std::snprintf(row, sizeof row, "        %-24s %7zu buffers  p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms\n",
                  name.c_str(), ms.size(), Percentile(ms, 0.5), Percentile(ms, 0.99), ms.back());
    text += row;
  }
  return text.empty() ? "        (no element records)\n" : text;
}

bool Xdotool(const std::vector<std::string>& args) {
  return platform::run_program(platform::find_program("xdotool"), args, 15000) == 0;
}

// Cloud play: service-sim's website with one user who signs in by the
// one-time code of a "corvane://" link, agent-sim on its inbox, and the
// launcher pressing Play on the cloud card.
Figures RunCloud(const Options& o, bool smooth) {
  Figures fig;
  // The home screen's layout is known at this size (the account panel shows).
  constexpr int kCloudScreenH = 900;
  test_env::VirtualDisplay display("1600x900x24");
  if (display.display().empty() || platform::find_program("xdotool").empty()) {
    std::fprintf(stderr, "g2g_bench: the cloud path needs Xvfb and xdotool\n");
    return fig;
  }
  test_env::LauncherHome home(display.display(), "dummy");
  const std::string sends_path = home / "sends.txt", presents_path = home / "presents.txt",
                    cert_dir = home / "service-certs";
  const std::string apikey = "bench-key-" + std::to_string(::getpid());
  const std::string inbox = "bench-inbox", ticket = "bench-ticket";
  test_env::ChildOutput service(CORVANE_BENCH_SERVICE_SIM,
                                {"--apikey", apikey, "--cert-dir", cert_dir, "--inbox", inbox, "--ticket", ticket,
                                 "--user", "u-1,ann@example.test,pw-1,Ann", "--website-code", "code-1=u-1"});
  const std::string mark = "service-sim: listening on https://127.0.0.1:";
  std::string port;
  if (service.wait_for_line(mark, 10000))
    for (const auto& l : service.lines())
      if (l.starts_with(mark)) port = l.substr(mark.size());
  if (port.empty()) {
    std::fprintf(stderr, "g2g_bench: service-sim did not start:\n%s", service.text().c_str());
    return fig;
  }
  const std::string base = "https://localhost:" + port, ca_file = cert_dir + "/ca.pem";
  home.SetEnv("CORVANE_CA_FILE", ca_file);
  home.SetEnv("no_proxy", "127.0.0.1,localhost");
  home.SetEnv("NO_PROXY", "127.0.0.1,localhost");
  std::vector<std::string> agent_args = {"--token",  ticket,     "--media",       "on",      "--website", base,
                                         "--apikey", apikey,     "--inbox",       inbox,     "--ca",      ca_file,
                                         "--script", "accepted", "--frame-times", sends_path};
  if (o.loss_permille > 0) {
    agent_args.push_back("--fault");
    agent_args.push_back("media-loss=" + std::to_string(o.loss_permille));
  }
  test_env::ChildOutput agent(CORVANE_BENCH_AGENT_SIM, agent_args);
  if (!agent.wait_for_line("agent-sim: joined realtime:" + inbox, 10000)) {
    std::fprintf(stderr, "g2g_bench: agent-sim did not join its inbox:\n%s", agent.text().c_str());
    return fig;
  }
  test_env::WriteText(home.DataDir() + "/config.ini",
                      "vsync=1\nfullscreen=0\nauto_quality=0\nhardware_decode=0\nshow_stats=0\nresolution=" +
                          std::to_string(o.resolution) + "\nfps=" + std::to_string(o.fps) +
                          "\nbitrate_kbps=10000\nsmooth_motion=" + (smooth ? "1" : "0") + "\naccount_server=" + base +
                          "\naccount_key=" + apikey + "\nwebsite=" + base + "\n");
  home.SetEnv("FAKE_ENGINE_MODE", "hello");

  // Only the launcher gets the probe.
  home.SetEnv("G2G_BENCH_PRESENTS", presents_path);
  home.SetEnv("G2G_BENCH_VIDEO", o.resolution == 720 ? "1280x720" : "1920x1080");
  home.SetEnv("LD_PRELOAD", CORVANE_BENCH_PRESENT_PROBE);
  const std::string trace_path = home / "gst-latency.txt";
  if (o.gst_latency) {
    home.SetEnv("GST_TRACERS", "latency(flags=element)");
    home.SetEnv("GST_DEBUG", "GST_TRACER:7");
    home.SetEnv("GST_DEBUG_FILE", trace_path);
  }
  test_env::ChildOutput launcher(o.launcher,
                                 {"--engine", CORVANE_BENCH_FAKE_ENGINE, "--url", "corvane://open?code=code-1"});
  for (const char* name : {"LD_PRELOAD", "GST_TRACERS", "GST_DEBUG", "GST_DEBUG_FILE"}) ::unsetenv(name);
  const auto fail = [&](const char* what) {
    agent.wait_for_line("\x01", 1000);  // what the agent printed meanwhile
    std::fprintf(stderr, "g2g_bench: %s:\n%s\n%s", what, launcher.text().c_str(), agent.text().c_str());
    launcher.signal(SIGTERM);
    launcher.finish(20000);
    return fig;
  };
  if (!launcher.wait_for_line("Signed in to ", kStartMs)) return fail("the launcher did not sign in");
  Xdotool({"search", "--sync", "--name", "^CORVANE$", "windowfocus", "--sync"});
  // A key that types nothing ends the intro; the greeting comes with the home screen.
  bool greeted = false;
  for (int i = 0; i < 60 && !greeted; ++i) {
    Xdotool({"key", "shift"});
    greeted = launcher.wait_for_line("[toast] Welcome, Ann.", 1000);
  }
  if (!greeted) return fail("the home screen did not come");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // "home.play" under the selected cloud card: design units (96, 880, 320,
  // 72) on a 1080-unit-high screen.
  const int x = (96 + 160) * kCloudScreenH / 1080, y = (880 + 36) * kCloudScreenH / 1080;
  Xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
  // The agent's output is read meanwhile: it prints every resend, and a full
  // pipe would stop its media.
  bool shown = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
  while (!shown && std::chrono::steady_clock::now() < until) {
    shown = launcher.wait_for_line("First video frame shown.", 200);
    agent.wait_for_line("\x01", 20);
  }
  if (!shown) return fail("no picture was shown");
  Figures measured = Measure(o, launcher, agent, sends_path, presents_path);
  if (o.gst_latency) measured.elements = ElementLatencies(trace_path);
  agent.signal(SIGTERM);
  agent.finish(10000);
  return measured;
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
      "g2g_bench: the sender to the launcher's present on loopback, %dp%d, software decode under Xvfb "
      "(local %s, cloud 1600x900x24), %.0f s measured after %.0f s, %s\n",
      options->resolution, options->fps, options->screen.c_str(), options->seconds, options->warmup,
      options->replay > 0 ? ("a replay of " + std::to_string(options->replay) + " pictures").c_str()
                          : "every picture encoded live");
  for (const bool cloud : options->cloud) {
    if (cloud && options->replay > 0) {
      std::fprintf(stderr, "g2g_bench: --replay is for the local path only\n");
      return 2;
    }
    std::printf("  %s\n", cloud ? ("cloud play: agent-sim over WebRTC (webrtcbin), its send stamp to the present" +
                                   (options->loss_permille > 0 ? ", " + std::to_string(options->loss_permille) +
                                                                     " per mille of first sends lost"
                                                               : std::string()))
                                      .c_str()
                                : "local play: console-sim through the engine, its send stamp to the present");
    std::map<bool, Figures> figures;
    for (const bool smooth : options->smooth) {
      const Figures f = cloud ? RunCloud(*options, smooth) : Run(*options, smooth, keys);
      if (!f.ok) return 1;
      figures[smooth] = f;
      std::printf(
          "    smooth motion %-3s  p50 %6.1f ms  p99 %6.1f ms  max %6.1f ms  (%zu pictures shown, %.1f per "
          "second of %.1f sent, %zu matched)\n",
          smooth ? "on" : "off", f.p50_ms, f.p99_ms, f.max_ms, f.shown, f.shown_fps, f.sent_fps, f.matched);
      if (!f.pace.empty()) std::printf("        last window: %s\n", f.pace.c_str());
      if (!f.elements.empty()) std::printf("      held by each element of the receive chain:\n%s", f.elements.c_str());
    }
    if (figures.size() == 2) {
      const double d50 = figures[true].p50_ms - figures[false].p50_ms;
      const double d99 = figures[true].p99_ms - figures[false].p99_ms;
      std::printf(
          "    on minus off       p50 %+6.1f ms  p99 %+6.1f ms  (goal: p50 difference at most one frame "
          "interval, %.1f ms): %s\n",
          d50, d99, interval_ms, d50 <= interval_ms ? "met" : "MISSED");
    }
  }
  return 0;
}
