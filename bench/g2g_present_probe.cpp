// Preloaded into the launcher by g2g_bench (LD_PRELOAD): just before each
// present, reads the picture number back from the strip at the top of the
// shown video (SDL_RenderReadPixels of those rows only) and, when it differs
// from the last one, appends "NUMBER NANOSECONDS" (monotonic clock, when the
// present has returned) to the file that G2G_BENCH_PRESENTS names. G2G_BENCH_VIDEO
// gives the stream's picture size as WxH, to find where the video is
// letterboxed in the window. Reading from outside leaves the launcher's own
// loop exactly as it ships.
#include <SDL.h>
#include <dlfcn.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "strip_video.h"

namespace {

struct Probe {
  std::FILE* out = nullptr;
  int video_w = 0, video_h = 0;
  std::optional<std::uint32_t> last;
  std::vector<std::uint8_t> pixels;
};

Probe* TheProbe() {
  static Probe* const probe = []() -> Probe* {
    const char* path = std::getenv("G2G_BENCH_PRESENTS");
    const char* video = std::getenv("G2G_BENCH_VIDEO");
    int w = 0, h = 0;
    if (!path || !video || std::sscanf(video, "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0) return nullptr;
    std::FILE* out = std::fopen(path, "a");
    if (!out) return nullptr;
    // Lives as long as the process: the last present may come during exit.
    return new Probe{out, w, h, std::nullopt, {}};
  }();
  return probe;
}

std::uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// The number in the strip of the picture about to be presented.
std::optional<std::uint32_t> ReadBack(Probe& p, SDL_Renderer* renderer) {
  int out_w = 0, out_h = 0;
  if (SDL_GetRendererOutputSize(renderer, &out_w, &out_h) != 0 || out_w <= 0 || out_h <= 0) return std::nullopt;
  const auto r = strip_video::Letterbox(p.video_w, p.video_h, out_w, out_h);
  const int rows = strip_video::kStripRows * r.h / p.video_h;
  if (rows <= 0) return std::nullopt;
  const SDL_Rect area{0, r.y, out_w, rows};
  const int pitch = out_w * 4;
  p.pixels.resize(static_cast<std::size_t>(pitch) * static_cast<std::size_t>(rows));
  if (SDL_RenderReadPixels(renderer, &area, SDL_PIXELFORMAT_ARGB8888, p.pixels.data(), pitch) != 0) return std::nullopt;
  return strip_video::ReadStrip(p.pixels.data(), pitch, r.x, 0, r.w, r.h, p.video_h);
}

using PresentFn = void (*)(SDL_Renderer*);

}  // namespace

extern "C" __attribute__((visibility("default"))) void SDL_RenderPresent(SDL_Renderer* renderer) {
  static const PresentFn real = reinterpret_cast<PresentFn>(::dlsym(RTLD_NEXT, "SDL_RenderPresent"));
  Probe* p = TheProbe();
  const auto number = p ? ReadBack(*p, renderer) : std::nullopt;
  if (real) real(renderer);
  // Pictures count from 1: an all-black strip is the screen before any
  // picture. The time is taken once the present has returned: the picture
  // is on the (virtual) glass.
  if (!number || *number == 0 || number == p->last) return;
  p->last = number;
  std::fprintf(p->out, "%u %llu\n", *number, static_cast<unsigned long long>(MonotonicNs()));
  std::fflush(p->out);
}
