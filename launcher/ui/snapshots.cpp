// Snapshot mode: the scripted scenes rendered into PNG files.
#include <SDL_image.h>

#include <algorithm>
#include <functional>

#include "log.h"
#include "platform/signals.h"
#include "screens.h"
#include "snapshots.h"

namespace corvane {

using namespace ui;

// Holds the scripted snapshot run as one static method, Run, which RunSnapshots calls after the
// optional fixed time of day is set.
class SnapshotScript {
 public:
  static void Run(Screens& s, const std::string& folder, SDL_Renderer* renderer, const SnapshotClock& clock);
};

namespace {

// Reads the renderer's whole output, at its pixel size, into an ABGR8888 surface and writes it as
// a PNG. Any failed step returns quietly, and the log line appears only when both the read and the
// save succeed.
void Capture(SDL_Renderer* renderer, const std::string& path) {
  int w = 0, h = 0;
  if (SDL_GetRendererOutputSize(renderer, &w, &h) != 0) return;
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ABGR8888);
  if (!surface) return;
  if (SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_ABGR8888, surface->pixels, surface->pitch) == 0 &&
      IMG_SavePNG(surface, path.c_str()) == 0)
    LogLine("Snapshot " + path);
  SDL_FreeSurface(surface);
}

// Both key and console_id take the id. Every sample shares the same system version and target
// value.
ConsoleEntry Sample(const char* name, const char* address, const char* id, int state, const char* app) {
  ConsoleEntry e;
  e.key = id;
  e.console_id = id;
  e.name = name;
  e.address = address;
  e.state = state;
  e.running_app = app;
  e.system_version = "24.06-09.20.00";
  e.target = 1000100;
  return e;
}

}  // namespace

// The scenes run in this order, and prepare builds on the state each earlier scene left. For
// example, 4-home-focus only moves the focus on the home screen that 3-home opened. Scenes with no
// branch in prepare (1b to 1e, 3b, 9c) just draw more frames of the current state.
const std::vector<SnapshotScene>& SnapshotScenes() {
  static const std::vector<SnapshotScene> kScenes = {
      {"1a-intro", 25}, {"1b-intro", 35}, {"1c-intro", 25},        {"1d-intro", 30},     {"1e-intro", 55},
      {"2-signin", 40}, {"3-home", 60},   {"3b-home-settled", 60}, {"4-home-focus", 40}, {"5-settings", 40},
      {"6-link", 40},   {"7-remote", 40}, {"8-connecting", 60},    {"9-menu", 40},       {"9b-weak-opening", 12},
      {"9c-weak", 50},  {"10-pin", 30},   {"11-psn", 30},
  };
  return kScenes;
}

void SnapshotScript::Run(Screens& s, const std::string& folder, SDL_Renderer* renderer, const SnapshotClock& clock) {
  s.env_.snapshot = true;
  // The fake clock starts at 100000 ms and advances by each frame's step, so times shown in the
  // scenes do not depend on the wall clock.
  s.fake_now_ms_ = 100000;
  s.env_.settings->fullscreen = false;
  s.owner_mode_ = true;
  s.account_.signed_in = false;
  const ConsoleEntry st1 = Sample("Station 1", "192.168.1.21", "A1B2C3D4E5F1", kStateReady, "Astro's Playroom");
  const ConsoleEntry st2 = Sample("Station 2", "192.168.1.22", "A1B2C3D4E5F2", kStateRest, "");
  const ConsoleEntry st3 = Sample("Station 3", "192.168.1.23", "A1B2C3D4E5F3", kStateReady, "");
  // The samples answer the search all along, so they never age off the home screen.
  auto refresh_samples = [&] {
    // Each entry is copied, so the last_seen_ms stamp never changes the const samples.
    for (auto e : {st1, st2, st3}) {
      e.last_seen_ms = s.fake_now_ms_;
      s.found_.Put(e);
    }
  };
  refresh_samples();
  s.selected_key_ = st1.key;

  auto prepare = [&](const std::string& name) {
    if (name == "1a-intro") {
      s.SetScreen(kIntro);
    } else if (name == "2-signin") {
      s.SetScreen(kSignIn);
      s.kit_.FocusNext("signin.user");
    } else if (name == "3-home") {
      s.account_.signed_in = true;
      s.account_.email = "sample@example.com";
      s.account_.display_name = "Sample Player";
      s.wifi_description_ = "Wi-Fi 2.4 GHz, signal 89%";
      s.SetScreen(kHome);
    } else if (name == "4-home-focus") {
      s.kit_.FocusNext("card.1");
    } else if (name == "5-settings") {
      s.SetScreen(kSettings);
      s.kit_.FocusNext("set.bitrate");
    } else if (name == "6-link") {
      s.OpenLink(st2, 0);
      s.link_status_ = "The code shown on the PS5 is exactly 8 digits.";
      s.link_error_ = true;
    } else if (name == "7-remote") {
      s.SetScreen(kRemote);
      s.kit_.FocusNext("remote.address");
    } else if (name == "8-connecting") {
      s.target_ = st1;
      s.SetScreen(kStream);
      s.SetPlayState(kConnecting);
      s.status_ = "Starting the stream";
    } else if (name == "9-menu") {
      s.SetPlayState(kStreaming);
      s.menu_open_ = true;
      s.kit_.FocusNext("menu.resume");
      StreamFigures figures;
      figures.fps = 60;
      figures.mbps = 14.2;
      figures.rtt_us = 4800;
      s.advisor_.SetFigures(figures);
    } else if (name == "9b-weak-opening") {
      s.menu_open_ = false;
      // The second argument is the fake clock plus 60000 ms, for example 160000 when the clock
      // reads 100000.
      s.advisor_.SetWeak("2.4 GHz Wi-Fi, switch to 5 GHz", static_cast<double>(s.fake_now_ms_ + 60000));
    } else if (name == "10-pin") {
      s.advisor_.ClearBadge();
      s.pin_open_ = true;
      s.kit_.FocusNext("pin.field");
    } else if (name == "11-psn") {
      s.pin_open_ = false;
      s.SetPlayState(kIdle);
      s.SetScreen(kPsn);
    }
  };

  // Used only when no fixed step is set: the real time since the previous frame.
  auto last = std::chrono::steady_clock::now();
  for (const auto& scene : SnapshotScenes()) {
    // SIGINT and SIGTERM end a snapshot run like a normal one.
    if (platform::termination_requested()) break;
    prepare(scene.name);
    if (scene.name == std::string("9b-weak-opening"))
      LogLine("Snapshot 9b-weak-opening: the advisor's weak grade is scripted; the badge opens over 12 frames");
    for (int f = 0; f < scene.frames; f++) {
      SDL_Event e;
      // Events are drained and ignored so the window keeps being serviced during the run.
      while (SDL_PollEvent(&e)) {
      }
      double step = clock.fixed_step;
      if (step <= 0) {
        const auto now = std::chrono::steady_clock::now();
        // The measured frame time is clamped to between 1/60 s and 0.1 s. For example, 5 ms
        // becomes 0.0167 s and 250 ms becomes 0.1 s.
        step = std::max(1.0 / 60, std::min(std::chrono::duration<double>(now - last).count(), 0.1));
        last = now;
      }
      // The step is truncated to whole milliseconds, so a 1/60 s step adds 16 ms, not 16.67.
      s.fake_now_ms_ += static_cast<std::int64_t>(step * 1000);
      // The samples are stamped after the clock moves, so their last_seen_ms always equals the
      // current fake time.
      refresh_samples();
      SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
      SDL_RenderClear(renderer);
      s.Frame(step);
      // Only the scene's last frame is saved, and it is read before SDL_RenderPresent, because SDL
      // leaves the back buffer undefined after presenting.
      if (f == scene.frames - 1) Capture(renderer, folder + "/" + scene.name + ".png");
      SDL_RenderPresent(renderer);
    }
  }
  // This also runs when a termination request ends the loop early, leaving no stream state or PIN
  // prompt open.
  s.SetPlayState(kIdle);
  s.pin_open_ = false;
}

void Screens::RunSnapshots(const std::string& folder, SDL_Renderer* renderer, const SnapshotClock& clock) {
  // A negative hour keeps the local clock deciding the backdrop's colours.
  if (clock.time_of_day_hours >= 0) kit_.SetFixedTimeOfDay(clock.time_of_day_hours);
  SnapshotScript::Run(*this, folder, renderer, clock);
}

}  // namespace corvane
