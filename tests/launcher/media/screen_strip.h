// Test helper: the number in the strip of the video shown on a virtual
// display, read from a screenshot of the whole screen (xwd) where a w x h
// picture shows letterboxed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "../test_env.h"
#include "platform/process.h"
#include "strip_video.h"

namespace media_test {

inline std::uint32_t XwdBe32(const std::string& s, std::size_t at) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data() + at);
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Empty when the screenshot fails, is not screen_w x screen_h at 32 bits a
// pixel, or the strip cannot be read. `file` is where the screenshot goes.
inline std::optional<std::uint32_t> ScreenNumber(const std::string& display, const std::string& file, int screen_w,
                                                 int screen_h, int w, int h) {
  const auto code =
      platform::run_program("/bin/sh", {"-c", "xwd -root -silent -display " + display + " > '" + file + "'"}, 10000);
  if (code != 0) return std::nullopt;
  const std::string xwd = test_env::ReadText(file);
  if (xwd.size() < 100) return std::nullopt;
  const std::uint32_t header = XwdBe32(xwd, 0), bits = XwdBe32(xwd, 44), line = XwdBe32(xwd, 48),
                      colours = XwdBe32(xwd, 76);
  const std::uint32_t width = XwdBe32(xwd, 16), height = XwdBe32(xwd, 20);
  const std::size_t pixels = header + std::size_t{colours} * 12;
  if (bits != 32 || width != static_cast<std::uint32_t>(screen_w) || height != static_cast<std::uint32_t>(screen_h) ||
      xwd.size() < pixels + std::size_t{line} * height)
    return std::nullopt;
  const auto r = strip_video::Letterbox(w, h, screen_w, screen_h);
  return strip_video::ReadStrip(reinterpret_cast<const std::uint8_t*>(xwd.data() + pixels), static_cast<int>(line), r.x,
                                r.y, r.w, r.h, h);
}

}  // namespace media_test
