// decode_bench: 1080p60 H.264 and HEVC at 15 Mbit/s, decoded by the software
// path and presented through SDL's renderer, as the launcher does it.
//
// For each codec:
//   - decode and upload: the decoder and the texture upload alone;
//   - throughput: units are handed over as fast as the decoder takes them;
//     pictures presented per second;
//   - paced: units arrive at 60 per second as from the engine's reader; the
//     time from a unit's arrival (its message read) to the present of its
//     picture, p50 and p99, and pictures dropped.
//
// Needs a display (run it under xvfb-run for a virtual one). Usage:
//   decode_bench [frames]   (default 300 = five seconds of video)
#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "sdl_handles.h"
#include "strip_video.h"
#include "video_decoder.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 60;
constexpr int kBitrateKbps = 15000;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Arrival {
  std::size_t index;
  Clock::time_point read;
};

// The engine reader's part: units arrive at the stream's rate into a queue the main loop drains.
class PacedReader {
 public:
  explicit PacedReader(std::size_t count) {
    thread_ = std::thread([this, count] {
      const auto start = Clock::now();
      for (std::size_t i = 0; i < count; i++) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000 / kFps) * i);
        std::lock_guard lock(mu_);
        queue_.push_back({i, Clock::now()});
      }
    });
  }
  ~PacedReader() { thread_.join(); }
  bool Take(Arrival& out) {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return false;
    out = queue_.front();
    queue_.pop_front();
    return true;
  }

 private:
  std::mutex mu_;
  std::deque<Arrival> queue_;
  std::thread thread_;
};

void Present(SDL_Renderer* r, corvane::VideoDecoder& decoder) {
  SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
  SDL_RenderClear(r);
  int w = 0, h = 0;
  SDL_GetRendererOutputSize(r, &w, &h);
  decoder.Draw(SDL_Rect{0, 0, w, h});
  SDL_RenderPresent(r);
}

void Pump() {
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
  }
}

void Run(const char* name, bool hevc, std::size_t frames, SDL_Renderer* renderer) {
  std::printf("%s: encoding %zu pictures of %dx%d at %d kbit/s...\n", name, frames, kWidth, kHeight, kBitrateKbps);
  std::fflush(stdout);
  strip_video::StripEncoder encoder(hevc, kWidth, kHeight, kFps, kBitrateKbps, 120);
  if (!encoder.ok()) {
    std::printf("%s: no encoder\n", name);
    return;
  }
  std::vector<std::vector<std::uint8_t>> units;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < frames; i++) {
    units.push_back(encoder.Encode(static_cast<std::uint32_t>(i + 1), i == 0));
    bytes += units.back().size();
  }
  std::printf("%s: %.1f Mbit/s encoded\n", name,
              static_cast<double>(bytes) * 8 * kFps / static_cast<double>(frames) / 1e6);

  corvane::VideoDecoder decoder;
  // Decode and upload alone (no drawing or present), to tell the decoder's
  // share from the renderer's.
  if (!decoder.Start(renderer, hevc, false)) return;
  {
    const auto start = Clock::now();
    std::size_t next = 0;
    while (decoder.decode_calls() < units.size()) {
      while (next < units.size() && next < decoder.decode_calls() + 2) decoder.Submit(units[next++]);
      decoder.TakePicture();
    }
    const double s = Ms(Clock::now() - start) / 1000;
    std::printf("%s decode and upload: %.1f pictures/s (%llu uploaded)\n", name, static_cast<double>(units.size()) / s,
                static_cast<unsigned long long>(decoder.frames_shown()));
  }
  decoder.Stop();

  // Throughput: the next unit goes in once the decoder has caught up to within two.
  if (!decoder.Start(renderer, hevc, false)) return;
  const auto t0 = Clock::now();
  std::size_t next = 0;
  while (decoder.decode_calls() < units.size()) {
    Pump();
    while (next < units.size() && next < decoder.decode_calls() + 2) decoder.Submit(units[next++]);
    decoder.TakePicture();
    Present(renderer, decoder);
  }
  const double seconds = Ms(Clock::now() - t0) / 1000;
  std::printf("%s throughput: %.1f pictures/s decoded, %.1f presented/s (%llu presented, %.2f ms last decode)\n", name,
              static_cast<double>(units.size()) / seconds, static_cast<double>(decoder.frames_shown()) / seconds,
              static_cast<unsigned long long>(decoder.frames_shown()), decoder.last_decode_ms());
  decoder.Stop();

  // Paced: arrival at 60 per second, one present per main-loop iteration.
  if (!decoder.Start(renderer, hevc, false)) return;
  std::vector<Clock::time_point> read(units.size());
  std::vector<double> latency;
  std::vector<double> decode;
  {
    PacedReader reader(units.size());
    const auto start = Clock::now();
    std::size_t arrived = 0;
    while (decoder.shown_sequence() < static_cast<std::int64_t>(units.size()) &&
           Clock::now() - start < std::chrono::seconds(10) + std::chrono::milliseconds(17) * units.size()) {
      Pump();
      Arrival a;
      while (reader.Take(a)) {
        read[a.index] = a.read;
        decoder.Submit(units[a.index]);
        arrived++;
      }
      const bool fresh = decoder.TakePicture();
      Present(renderer, decoder);
      if (fresh) {
        const auto shown = static_cast<std::size_t>(decoder.shown_sequence());
        latency.push_back(Ms(Clock::now() - read[shown - 1]));
        decode.push_back(decoder.last_decode_ms());
      }
    }
    (void)arrived;
  }
  std::printf(
      "%s paced 60/s: read to present p50 %.2f ms, p99 %.2f ms, max %.2f ms; decode p50 %.2f ms, p99 %.2f ms; "
      "%zu presented, %u dropped\n",
      name, Percentile(latency, 0.5), Percentile(latency, 0.99), Percentile(latency, 1.0), Percentile(decode, 0.5),
      Percentile(decode, 0.99), latency.size(), decoder.dropped());
  decoder.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t frames = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 300;
  SDL_SetMainReady();
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    std::fprintf(stderr, "SDL: %s\n", SDL_GetError());
    return 1;
  }
  {
    corvane::SdlWindow window(SDL_CreateWindow("decode_bench", 0, 0, 1280, 720, SDL_WINDOW_SHOWN));
    corvane::SdlRenderer renderer(window ? SDL_CreateRenderer(window.get(), -1, SDL_RENDERER_ACCELERATED) : nullptr);
    if (!renderer) {
      std::fprintf(stderr, "SDL: %s\n", SDL_GetError());
      return 1;
    }
    SDL_RendererInfo info{};
    SDL_GetRendererInfo(renderer.get(), &info);
    std::printf("renderer %s, %u cores\n", info.name, std::thread::hardware_concurrency());
    Run("H.264", false, frames, renderer.get());
    Run("HEVC", true, frames, renderer.get());
  }
  SDL_Quit();
  return 0;
}
