// pacing_bench: how evenly pictures reach the screen, with smooth motion on
// and off, for arrival profiles made here (steady, jittered, bursty, a
// stall) and recorded ones (the engine's hand-over times of console-sim's
// frames under its delay, jitter and loss faults: bench/pacing_profiles/).
//
// Each profile goes through the real VideoDecoder on a simulated clock: every
// unit "decodes" to a blank picture in a fixed time, and a main loop at 60 Hz
// (drifting slightly against the stream, so that every phase between the two
// is met) takes a picture each frame. Printed per profile and mode: the
// standard deviation and p99 of the interval between shown pictures, the hold
// (decoded until taken) p50/p99, and pictures dropped per minute.
//
//   pacing_bench [--decode-ms MS] [--seconds S] [--profiles DIR]
#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "video_decoder.h"

using corvane::VideoDecoder;

namespace {

constexpr double kFps = 60;
constexpr double kInterval = 1000.0 / kFps;
// The display runs 0.05 % fast against the console's clock: the phase
// between arrivals and frames sweeps a whole interval in about 33 s.
constexpr double kLoopInterval = kInterval / 1.0005;
// The home network's hold bounds.
constexpr double kMinHold = 3, kMaxHold = 14;
constexpr std::uint8_t kUnit[] = {0, 0, 0, 1, 0x65};

struct Profile {
  std::string name;
  std::vector<double> arrivals;  // ms, rising
};

struct Figures {
  double interval_sd = 0, interval_p99 = 0, interval_max = 0;
  double hold_p50 = 0, hold_p99 = 0;
  double drops_per_minute = 0;
  std::size_t shown = 0;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double StandardDeviation(const std::vector<double>& v) {
  if (v.size() < 2) return 0;
  double mean = 0;
  for (const double x : v) mean += x;
  mean /= static_cast<double>(v.size());
  double sum = 0;
  for (const double x : v) sum += (x - mean) * (x - mean);
  return std::sqrt(sum / static_cast<double>(v.size() - 1));
}

// Until the worker has queued the unit's picture.
bool WaitForDecode(const VideoDecoder& decoder, std::uint64_t target) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (decoder.decode_calls() < target) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// One profile through the decoder. The clock only moves forward: a unit
// that arrives while the previous one still decodes waits for it.
bool Simulate(SDL_Renderer* renderer, const Profile& profile, bool smooth, double decode_ms, Figures* out) {
  std::atomic<double> now{0};
  VideoDecoder decoder([&] { return now.load(); });
  decoder.SetBlankDecodeForTest([&] { now.store(now.load() + decode_ms); });
  if (!decoder.Start(renderer, false, false)) return false;
  decoder.ConfigurePacing(smooth, kFps, kMinHold, kMaxHold);

  const double start = profile.arrivals.front();
  const double end = profile.arrivals.back();
  std::vector<double> shown_at, holds;
  std::size_t next = 0;
  for (double tick = start + kLoopInterval / 2; tick <= end; tick += kLoopInterval) {
    // Units whose picture is out by this frame; the worker finishes each
    // before the next is handed over, so the clock is never read out of turn.
    while (next < profile.arrivals.size() && std::max(profile.arrivals[next], now.load()) + decode_ms <= tick) {
      now = std::max(profile.arrivals[next], now.load());
      const std::uint64_t target = decoder.decode_calls() + 1;
      decoder.Submit(kUnit);
      if (!WaitForDecode(decoder, target)) return false;
      next++;
    }
    now = std::max(tick, now.load());
    if (decoder.TakePicture()) {
      shown_at.push_back(now.load());
      holds.push_back(decoder.shown_stages().hold);
    }
  }
  std::vector<double> intervals;
  for (std::size_t i = 1; i < shown_at.size(); i++) intervals.push_back(shown_at[i] - shown_at[i - 1]);
  out->interval_sd = StandardDeviation(intervals);
  out->interval_p99 = Percentile(intervals, 0.99);
  out->interval_max = intervals.empty() ? 0 : *std::max_element(intervals.begin(), intervals.end());
  out->hold_p50 = Percentile(holds, 0.5);
  out->hold_p99 = Percentile(holds, 0.99);
  out->drops_per_minute = decoder.dropped() / ((end - start) / 60000.0);
  out->shown = shown_at.size();
  decoder.Stop();
  return true;
}

std::vector<double> Steady(double seconds) {
  std::vector<double> t;
  for (double x = 0; x < seconds * 1000; x += kInterval) t.push_back(x);
  return t;
}

// Each picture moved by a uniform random amount within ±spread; the network
// keeps them in order.
void Jitter(std::vector<double>& t, double spread, std::mt19937& rng, double from = 0, double to = 1e18) {
  std::uniform_real_distribution<double> off(-spread, spread);
  for (double& x : t)
    if (x >= from && x < to) x += off(rng);
  std::sort(t.begin(), t.end());
}

std::vector<Profile> Synthetic(double seconds) {
  std::mt19937 rng(20);
  std::vector<Profile> p;
  p.push_back({"steady 60 fps", Steady(seconds)});
  p.push_back({"+/-4 ms uniform jitter", Steady(seconds)});
  Jitter(p.back().arrivals, 4, rng);
  // Half a second of ±10 ms in every two, ±1 ms in between.
  p.push_back({"+/-10 ms bursts (0.5 s in 2 s)", Steady(seconds)});
  Jitter(p.back().arrivals, 1, rng);
  for (double b = 1000; b < seconds * 1000; b += 2000) Jitter(p.back().arrivals, 10, rng, b, b + 500);
  // A 250 ms stall every 5 s: the pictures held up arrive together at its end.
  p.push_back({"250 ms stall every 5 s", Steady(seconds)});
  for (double& x : p.back().arrivals) {
    const double in_period = std::fmod(x, 5000);
    if (in_period >= 2500 && in_period < 2750) x += 2750 - in_period;
  }
  return p;
}

// One arrival time in ms per line; '#' lines are comments.
std::vector<Profile> Recorded(const std::string& dir) {
  std::vector<Profile> p;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.path().extension() == ".txt") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file);
    Profile profile{"recorded " + file.stem().string(), {}};
    std::string line;
    while (std::getline(in, line))
      if (!line.empty() && line[0] != '#') profile.arrivals.push_back(std::atof(line.c_str()));
    if (profile.arrivals.size() > 60) p.push_back(std::move(profile));
  }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  double decode_ms = 3;
  double seconds = 120;
  std::string profiles_dir = CORVANE_BENCH_PROFILES;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--decode-ms") == 0 && i + 1 < argc) {
      decode_ms = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--profiles") == 0 && i + 1 < argc) {
      profiles_dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: pacing_bench [--decode-ms MS] [--seconds S] [--profiles DIR]\n");
      return 2;
    }
  }
  if (decode_ms < 0 || decode_ms > kInterval || seconds < 5) {
    std::fprintf(stderr, "pacing_bench: --decode-ms 0 to one frame interval, --seconds at least 5\n");
    return 2;
  }
  // The decoder's log lines would break up the table.
  std::cout.setstate(std::ios::failbit);
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, 64, 64, 32, SDL_PIXELFORMAT_ARGB8888);
  SDL_Renderer* renderer = surface ? SDL_CreateSoftwareRenderer(surface) : nullptr;
  if (!renderer) {
    std::fprintf(stderr, "pacing_bench: no software renderer: %s\n", SDL_GetError());
    return 1;
  }

  std::vector<Profile> profiles = Synthetic(seconds);
  for (auto& p : Recorded(profiles_dir)) profiles.push_back(std::move(p));
  std::printf(
      "pacing_bench: VideoDecoder on a simulated clock, 60 fps stream, decode %.1f ms, main loop at %.3f Hz, "
      "home-network hold bounds %.0f..%.0f ms\n",
      decode_ms, 1000 / kLoopInterval, kMinHold, kMaxHold);
  std::printf("  interval: between shown pictures (one frame interval = %.2f ms); hold: decoded -> taken\n", kInterval);
  std::printf("  %-32s %-6s %8s %9s %9s %9s %9s %10s %7s\n", "profile", "smooth", "int sd", "int p99", "int max",
              "hold p50", "hold p99", "drops/min", "shown");
  int failures = 0;
  for (const Profile& profile : profiles) {
    Figures f[2];
    for (const bool smooth : {false, true}) {
      if (!Simulate(renderer, profile, smooth, decode_ms, &f[smooth])) {
        std::printf("  %-32s run failed\n", profile.name.c_str());
        failures++;
        continue;
      }
      std::printf("  %-32s %-6s %8.2f %9.2f %9.2f %9.2f %9.2f %10.1f %7zu\n", profile.name.c_str(),
                  smooth ? "on" : "off", f[smooth].interval_sd, f[smooth].interval_p99, f[smooth].interval_max,
                  f[smooth].hold_p50, f[smooth].hold_p99, f[smooth].drops_per_minute, f[smooth].shown);
    }
    if (profile.name.rfind("+/-4 ms", 0) == 0)
      std::printf("    goal: smooth interval p99 within 2 ms of %.2f ms (%.2f) and hold p50 below it (%.2f): %s\n",
                  kInterval, f[1].interval_p99, f[1].hold_p50,
                  std::fabs(f[1].interval_p99 - kInterval) <= 2 && f[1].hold_p50 < kInterval ? "met" : "NOT met");
    if (profile.name.rfind("+/-10 ms", 0) == 0)
      std::printf("    goal: smooth drops/min no more than without (%.1f vs %.1f): %s\n", f[1].drops_per_minute,
                  f[0].drops_per_minute, f[1].drops_per_minute <= f[0].drops_per_minute ? "met" : "NOT met");
  }
  SDL_DestroyRenderer(renderer);
  SDL_FreeSurface(surface);
  return failures == 0 ? 0 : 1;
}
