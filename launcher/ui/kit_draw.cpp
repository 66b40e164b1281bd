// The kit's shapes: every shape is one geometry submission of triangles with
// a one-pixel transparent fringe for anti-aliased edges.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <numbers>

#include "kit.h"

namespace corvane::ui {

namespace {

constexpr float kPi = std::numbers::pi_v<float>;

// Splits the packed colour into SDL's four 8-bit channels, using the palette's Red, Green, Blue
// and AlphaOf accessors.
SDL_Color ToSdl(Color c) {
  return SDL_Color{Red(c), Green(c), Blue(c), AlphaOf(c)};
}

float Clamp(float v, float lo, float hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

}  // namespace

// Interpolates each of the four packed bytes on its own, alpha included, with t clamped to [0, 1].
// For example, a byte 0x00 mixed with 0xFF at t = 0.5 gives lround(127.5) = 128.
Color Mix(Color a, Color b, double t) {
  t = t < 0 ? 0 : (t > 1 ? 1 : t);
  Color out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const double ca = (a >> shift) & 0xFF;
    const double cb = (b >> shift) & 0xFF;
    out |= static_cast<Color>(std::lround(ca + (cb - ca) * t)) << shift;
  }
  return out;
}

// Scales only the alpha byte and keeps RGB. For example, alpha 200 with f = 0.5 gives 100; f is
// clamped to [0, 1].
Color Fade(Color c, double f) {
  f = f < 0 ? 0 : (f > 1 ? 1 : f);
  const auto a = static_cast<Color>(std::lround(AlphaOf(c) * f));
  return (c & 0x00FFFFFF) | (a << 24);
}

// Forces alpha to 255 before fading, so the result's alpha is round(255 * a) whatever c's own
// alpha was. For example, a = 0.07 gives 18.
Color WithAlpha(Color c, double a) {
  return Fade((c & 0x00FFFFFF) | 0xFF000000u, a);
}

// Pixels per design unit for the output height, floored at 0.25 so a very short window still draws
// everything at quarter size rather than vanishing.
float ScaleForHeight(int output_height) {
  const float s = static_cast<float>(output_height) / kDesignHeight;
  return s < 0.25f ? 0.25f : s;
}

// Converts kit vertices to untextured SDL vertices and sets the renderer's draw blend mode
// immediately before the draw, so each shape picks its own blend.
void Kit::Submit(const std::vector<Vertex>& verts, const std::vector<int>& indices, SDL_BlendMode mode) {
  if (verts.empty() || indices.empty()) return;
  std::vector<SDL_Vertex> sv(verts.size());
  for (std::size_t i = 0; i < verts.size(); i++)
    sv[i] = SDL_Vertex{{verts[i].x, verts[i].y}, ToSdl(verts[i].c), {0, 0}};
  SDL_SetRenderDrawBlendMode(renderer_, mode);
  SDL_RenderGeometry(renderer_, nullptr, sv.data(), static_cast<int>(sv.size()), indices.data(),
                     static_cast<int>(indices.size()));
}

// poly in pixels, counter-clockwise or clockwise; a fan around the centroid
// plus an outer fringe whose outer vertices are transparent.
void Kit::FillPolygon(const std::vector<Point>& poly, const std::vector<Color>& colors) {
  const std::size_t n = poly.size();
  // Fewer than three points enclose no area; colors must hold at least n entries.
  if (n < 3) return;
  // The fan centre is the plain average of the vertices, and its colour is the per-channel average
  // of the vertex colours.
  float cx = 0, cy = 0;
  double r = 0, g = 0, b = 0, a = 0;
  for (std::size_t i = 0; i < n; i++) {
    cx += poly[i].x;
    cy += poly[i].y;
    r += Red(colors[i]);
    g += Green(colors[i]);
    b += Blue(colors[i]);
    a += AlphaOf(colors[i]);
  }
  cx /= static_cast<float>(n);
  cy /= static_cast<float>(n);
  const Color centre = Rgb(static_cast<std::uint8_t>(r / n), static_cast<std::uint8_t>(g / n),
                           static_cast<std::uint8_t>(b / n), static_cast<std::uint8_t>(a / n));
  std::vector<Vertex> v;
  std::vector<int> idx;
  // There are 2n + 1 vertices: the centre, n rim points and n fringe points. Each edge makes three
  // triangles, so there are nine indices per edge.
  v.reserve(2 * n + 1);
  idx.reserve(9 * n);
  v.push_back({cx, cy, centre});
  for (std::size_t i = 0; i < n; i++) v.push_back({poly[i].x, poly[i].y, colors[i]});
  for (std::size_t i = 0; i < n; i++) {
    // The fringe goes outward along the average of the two edge normals.
    const Point& p = poly[i];
    const Point& prev = poly[(i + n - 1) % n];
    const Point& next = poly[(i + 1) % n];
    float dx = p.x - cx, dy = p.y - cy;
    const float e1x = p.x - prev.x, e1y = p.y - prev.y;
    const float e2x = next.x - p.x, e2y = next.y - p.y;
    // The two edge vectors are summed and rotated a quarter turn to get a corner normal. It is
    // flipped if it points toward the centroid, so winding direction does not matter.
    float nx = e1y + e2y, ny = -(e1x + e2x);
    if (nx * dx + ny * dy < 0) nx = -nx, ny = -ny;
    float len = std::sqrt(nx * nx + ny * ny);
    // The summed normal vanishes when the two edges cancel, as on a spike. The direction from the
    // centroid is used instead.
    if (len < 1e-4f) {
      nx = dx, ny = dy;
      len = std::sqrt(nx * nx + ny * ny);
    }
    // A point on the centroid would divide by zero; len = 1 leaves the fringe vertex on the point
    // itself.
    if (len < 1e-4f) len = 1;
    // The fringe vertex sits one pixel outward with the same RGB and zero alpha, so the edge
    // blends off over that pixel.
    v.push_back({p.x + nx / len, p.y + ny / len, colors[i] & 0x00FFFFFF});
  }
  for (std::size_t i = 0; i < n; i++) {
    const int a0 = static_cast<int>(1 + i), a1 = static_cast<int>(1 + (i + 1) % n);
    const int f0 = static_cast<int>(1 + n + i), f1 = static_cast<int>(1 + n + (i + 1) % n);
    // The first triangle fills the interior wedge; the other two cover the fringe quad between rim
    // points a0, a1 and fringe points f0, f1.
    idx.insert(idx.end(), {0, a0, a1, a0, f0, f1, a0, f1, a1});
  }
  Submit(v, idx, SDL_BLENDMODE_BLEND);
}

// The radius in pixels is clamped to half the shorter side, with one segment per 2.5 px, kept
// between 2 and 28. For example, radius 20 at scale 1 gives 8 segments, and radius 100 gives 40,
// clamped to 28.
int Kit::CornerSegments(const Rect& r, float radius) const {
  const float rad = Clamp(radius * scale_, 0, std::min(r.w, r.h) * scale_ / 2);
  return static_cast<int>(Clamp(rad / 2.5f, 2, 28));
}

std::vector<Point> Kit::RoundRectPolygon(const Rect& r, float radius, int seg) const {
  const float x = r.x * scale_, y = r.y * scale_, w = r.w * scale_, h = r.h * scale_;
  // The clamp keeps opposite corners from overlapping. A radius of 0 collapses each corner's seg +
  // 1 points onto the rectangle's corner.
  const float rad = Clamp(radius * scale_, 0, std::min(w, h) / 2);
  if (seg < 0) seg = CornerSegments(r, radius);
  std::vector<Point> p;
  p.reserve(4 * (seg + 1));
  // Corners clockwise on screen: top left, top right, bottom right, bottom left.
  const float cxs[4] = {x + rad, x + w - rad, x + w - rad, x + rad};
  const float cys[4] = {y + rad, y + rad, y + h - rad, y + h - rad};
  for (int c = 0; c < 4; c++) {
    // Corner c sweeps a quarter turn from pi + c * pi / 2. With y pointing down, the top left arc
    // runs from the left side up to the top.
    const float a0 = kPi + static_cast<float>(c) * kPi / 2;
    for (int s = 0; s <= seg; s++) {
      const float a = a0 + (kPi / 2) * static_cast<float>(s) / static_cast<float>(seg);
      p.push_back({cxs[c] + rad * std::cos(a), cys[c] + rad * std::sin(a)});
    }
  }
  return p;
}

void Kit::FillRoundRect(const Rect& r, float radius, Color c) {
  auto poly = RoundRectPolygon(r, radius);
  FillPolygon(poly, std::vector<Color>(poly.size(), c));
}

void Kit::GradientRoundRect(const Rect& r, float radius, Color left, Color right) {
  auto poly = RoundRectPolygon(r, radius);
  std::vector<Color> colors(poly.size());
  // The width is at least one pixel, so the division cannot blow up. Each vertex's mix factor is
  // its horizontal fraction across the rect, so the left edge gets left and the right edge gets
  // right.
  const float x0 = r.x * scale_, w = std::max(r.w * scale_, 1.0f);
  for (std::size_t i = 0; i < poly.size(); i++) colors[i] = Mix(left, right, (poly[i].x - x0) / w);
  FillPolygon(poly, colors);
}

void Kit::VerticalGradient(const Rect& r, Color top, Color bottom) {
  const float x = r.x * scale_, y = r.y * scale_, w = r.w * scale_, h = r.h * scale_;
  // Only four vertices and no fringe, so this gradient has hard edges; the top pair takes top and
  // the bottom pair bottom.
  std::vector<Vertex> v = {{x, y, top}, {x + w, y, top}, {x + w, y + h, bottom}, {x, y + h, bottom}};
  Submit(v, {0, 1, 2, 0, 2, 3}, SDL_BLENDMODE_BLEND);
}

void Kit::RoundOutline(const Rect& r, float radius, float width, Color c) {
  const auto outer = RoundRectPolygon(r, radius);
  const Rect in = r.Inset(width);
  // When the stroke is too wide to leave an inner area, the whole shape is filled instead.
  if (in.w <= 0 || in.h <= 0) return FillRoundRect(r, radius, c);
  // The inner outline is forced to the outer's segment count so the two polygons have equal vertex
  // counts. Its radius shrinks by width to keep the ring even around corners.
  const auto inner = RoundRectPolygon(in, std::max(radius - width, 0.0f), CornerSegments(r, radius));
  // Both polygons have the same vertex count, so they pair up into a ring.
  const std::size_t n = outer.size();
  std::vector<Vertex> v;
  std::vector<int> idx;
  for (std::size_t i = 0; i < n; i++) {
    // The inner-to-outer direction at each vertex pair serves as the outward unit for both
    // fringes.
    const float dx = outer[i].x - inner[i].x, dy = outer[i].y - inner[i].y;
    const float len = std::max(std::sqrt(dx * dx + dy * dy), 1e-4f);
    const float ux = dx / len, uy = dy / len;
    // Four vertices per pair, going inward: outer fringe (transparent), outer edge, inner edge,
    // inner fringe (transparent).
    v.push_back({outer[i].x + ux, outer[i].y + uy, c & 0x00FFFFFF});
    v.push_back({outer[i].x, outer[i].y, c});
    v.push_back({inner[i].x, inner[i].y, c});
    v.push_back({inner[i].x - ux, inner[i].y - uy, c & 0x00FFFFFF});
  }
  for (std::size_t i = 0; i < n; i++) {
    const int a = static_cast<int>(4 * i), b = static_cast<int>(4 * ((i + 1) % n));
    // Three quads join consecutive pairs: the outer fringe, the solid band and the inner fringe.
    for (int k = 0; k < 3; k++) idx.insert(idx.end(), {a + k, b + k, b + k + 1, a + k, b + k + 1, a + k + 1});
  }
  Submit(v, idx, SDL_BLENDMODE_BLEND);
}

void Kit::Glow(const Rect& r, float radius, float spread, Color c) {
  // A core rounded rectangle fading to nothing over the spread.
  const auto inner = RoundRectPolygon(r, radius);
  // The outer shape grows by spread on every side and its radius by spread. It reuses the inner
  // segment count so vertices pair up.
  const auto outer = RoundRectPolygon({r.x - spread, r.y - spread, r.w + 2 * spread, r.h + 2 * spread}, radius + spread,
                                      CornerSegments(r, radius));
  const std::size_t n = inner.size();
  std::vector<Vertex> v;
  std::vector<int> idx;
  float cx = r.cx() * scale_, cy = r.cy() * scale_;
  // The centre and inner vertices carry c, and the outer ones carry c with zero alpha, so the
  // colour fades linearly across the spread.
  v.push_back({cx, cy, c});
  for (std::size_t i = 0; i < n; i++) {
    v.push_back({inner[i].x, inner[i].y, c});
    v.push_back({outer[i].x, outer[i].y, c & 0x00FFFFFF});
  }
  for (std::size_t i = 0; i < n; i++) {
    const int a = static_cast<int>(1 + 2 * i), b = static_cast<int>(1 + 2 * ((i + 1) % n));
    // A fan triangle fills the core, and two triangles span the fading band between inner a, b and
    // outer a + 1, b + 1.
    idx.insert(idx.end(), {0, a, b, a, a + 1, b + 1, a, b + 1, b});
  }
  Submit(v, idx, SDL_BLENDMODE_BLEND);
}

void Kit::Circle(float cx, float cy, float radius, Color c) {
  // Making the radius half the side turns the rounded square into a full circle, after the corner
  // clamp.
  FillRoundRect({cx - radius, cy - radius, 2 * radius, 2 * radius}, radius, c);
}

void Kit::Arc(float cx, float cy, float radius, float thickness, float start_turns, float sweep_turns, Color c) {
  // 64 segments per full turn, at least 8. For example, a sweep of 0.25 turns gives 16.
  const int seg = std::max(static_cast<int>(std::fabs(sweep_turns) * 64), 8);
  const float px = cx * scale_, py = cy * scale_;
  const float r_out = (radius + thickness / 2) * scale_, r_in = std::max((radius - thickness / 2) * scale_, 0.0f);
  std::vector<Vertex> v;
  std::vector<int> idx;
  for (int s = 0; s <= seg; s++) {
    // Subtracting a quarter turn puts turn 0 at the top; with y down, a positive sweep runs
    // clockwise on screen.
    const float a = 2 * kPi * (start_turns + sweep_turns * static_cast<float>(s) / seg) - kPi / 2;
    const float ca = std::cos(a), sa = std::sin(a);
    v.push_back({px + (r_out + 1) * ca, py + (r_out + 1) * sa, c & 0x00FFFFFF});
    v.push_back({px + r_out * ca, py + r_out * sa, c});
    v.push_back({px + r_in * ca, py + r_in * sa, c});
    // The inner fringe is clamped at the centre so a thick arc cannot fold through it.
    v.push_back({px + std::max(r_in - 1, 0.0f) * ca, py + std::max(r_in - 1, 0.0f) * sa, c & 0x00FFFFFF});
  }
  for (int s = 0; s < seg; s++) {
    const int a = 4 * s, b = 4 * (s + 1);
    for (int k = 0; k < 3; k++) idx.insert(idx.end(), {a + k, b + k, b + k + 1, a + k, b + k + 1, a + k + 1});
  }
  Submit(v, idx, SDL_BLENDMODE_BLEND);
}

// Draws a polyline as a band, opaque on the line and transparent half_width away on each side; the
// points are in design units.
void Kit::SoftBand(std::span<const Point> points, float half_width, Color c, bool additive) {
  const std::size_t n = points.size();
  if (n < 2) return;
  const float hw = half_width * scale_;
  std::vector<Vertex> v;
  std::vector<int> idx;
  v.reserve(3 * n);
  for (std::size_t i = 0; i < n; i++) {
    // The tangent at a point is taken from its two neighbours; the end points use the one
    // neighbour they have.
    const Point& a = points[i == 0 ? 0 : i - 1];
    const Point& b = points[i + 1 < n ? i + 1 : n - 1];
    float dx = b.x - a.x, dy = b.y - a.y;
    const float len = std::max(std::sqrt(dx * dx + dy * dy), 1e-4f);
    dx /= len, dy /= len;
    const float px = points[i].x * scale_, py = points[i].y * scale_;
    // (dy, -dx) is the tangent turned a quarter turn, giving the offset to one side of the line.
    v.push_back({px + dy * hw, py - dx * hw, c & 0x00FFFFFF});
    v.push_back({px, py, c});
    v.push_back({px - dy * hw, py + dx * hw, c & 0x00FFFFFF});
  }
  for (std::size_t i = 0; i + 1 < n; i++) {
    const int a = static_cast<int>(3 * i), b = static_cast<int>(3 * (i + 1));
    // Four triangles per segment: two for each half of the band.
    idx.insert(idx.end(), {a, b, b + 1, a, b + 1, a + 1, a + 1, b + 1, b + 2, a + 1, b + 2, a + 2});
  }
  Submit(v, idx, additive ? SDL_BLENDMODE_ADD : SDL_BLENDMODE_BLEND);
}

void Kit::Image(SDL_Texture* texture, const Rect& r, double opacity) {
  if (!texture) return;
  SDL_FRect dst{r.x * scale_, r.y * scale_, r.w * scale_, r.h * scale_};
  // The alpha modulation stays on the texture after the call. Opacity is clamped to [0, 1], so 0.5
  // gives 128.
  SDL_SetTextureAlphaMod(texture, static_cast<Uint8>(std::lround(Clamp(static_cast<float>(opacity), 0, 1) * 255)));
  SDL_RenderCopyF(renderer_, texture, nullptr, &dst);
}

void Kit::CircleImage(SDL_Texture* texture, float cx, float cy, float radius) {
  int tw = 0, th = 0;
  if (!texture || SDL_QueryTexture(texture, nullptr, nullptr, &tw, &th) != 0 || tw <= 0 || th <= 0) return;
  // The largest centred square of the picture fills the circle.
  const float side = static_cast<float>(std::min(tw, th));
  // Texture coordinate half extents of the centred square. For example, a 400x200 picture gives
  // side 200, half_u 0.25 and half_v 0.5.
  const float half_u = side / static_cast<float>(tw) / 2, half_v = side / static_cast<float>(th) / 2;
  constexpr int kSegments = 48;
  const SDL_Color white{255, 255, 255, 255};
  std::vector<SDL_Vertex> v;
  std::vector<int> idx;
  v.reserve(kSegments + 1);
  v.push_back({{cx * scale_, cy * scale_}, white, {0.5f, 0.5f}});
  for (int s = 0; s < kSegments; s++) {
    const float a = 2 * kPi * static_cast<float>(s) / kSegments;
    const float ca = std::cos(a), sa = std::sin(a);
    v.push_back(
        {{(cx + radius * ca) * scale_, (cy + radius * sa) * scale_}, white, {0.5f + half_u * ca, 0.5f + half_v * sa}});
    idx.insert(idx.end(), {0, 1 + s, 1 + (s + 1) % kSegments});
  }
  // Clears any alpha modulation an earlier Image call left on the texture.
  SDL_SetTextureAlphaMod(texture, 255);
  SDL_RenderGeometry(renderer_, texture, v.data(), static_cast<int>(v.size()), idx.data(),
                     static_cast<int>(idx.size()));
}

// Paints the full screen from back to front: a time-of-day gradient, two drifting glows, wave
// bands, rising specks, top and bottom shading, and an optional dim layer.
void Kit::Backdrop(bool dimmed) {
  const float W = width_, H = kDesignHeight;
  const float t = static_cast<float>(clock_);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const float hours =
      fixed_hours_ >= 0 ? fixed_hours_ : static_cast<float>(local.tm_hour) + static_cast<float>(local.tm_min) / 60.0f;
  // m is 0 at 02:00 and 1 at 14:00, following a cosine. For example, 08:00 gives cos(pi / 2) = 0,
  // so m = 0.5.
  const float m = 0.5f - 0.5f * std::cos(2 * kPi * (hours - 2) / 24);
  VerticalGradient({0, 0, W, H}, Mix(Rgb(0x05, 0x04, 0x0F), Rgb(0x06, 0x14, 0x28), m),
                   Mix(Rgb(0x1A, 0x0B, 0x33), Rgb(0x0B, 0x2A, 0x55), m));

  Glow({140 * std::sin(0.11f * t) + 0.1f * W, 0.18f * H, 0.25f * W, 0.16f * H}, 200, 360,
       WithAlpha(palette::kAccent, 0.07));
  Glow({180 * std::cos(0.09f * t) + 0.62f * W, 0.1f * H, 0.28f * W, 0.18f * H}, 200, 380,
       WithAlpha(palette::kAccent2, 0.12));

  // 97 points span x from -40 to W + 40, so the band ends fall off-screen.
  std::vector<Point> wave(97);
  auto make_wave = [&](float amp, float k2, float k1, float speed, float phase, float offset) {
    for (int i = 0; i <= 96; i++) {
      const float x = (W + 80) * static_cast<float>(i) / 96 - 40;
      const float y = 0.64f * H + offset +
                      amp * (0.35f * std::sin(x / W * k1 - speed * t * 0.7f + phase * 1.7f) +
                             0.65f * std::sin(x / W * k2 + speed * t + phase));
      wave[i] = {x, y};
    }
  };
  // Three broad additive bands are drawn first, each rebuilt into the same wave buffer before its
  // SoftBand call.
  make_wave(110, 3.1f, 5.3f, 0.16f, 0, 10);
  SoftBand(wave, 230, WithAlpha(Mix(palette::kAccent2, palette::kAccent, 0.35 + 0.25 * std::sin(0.05 * t)), 0.16),
           true);
  make_wave(90, 2.4f, 6.1f, 0.12f, 2.1f, 40);
  SoftBand(wave, 170, WithAlpha(Mix(palette::kPink, palette::kAccent2, 0.6), 0.13), true);
  make_wave(70, 4, 3.3f, 0.2f, 4, -30);
  SoftBand(wave, 120, WithAlpha(palette::kAccent, 0.09), true);
  // Seven thin lines follow the first band's shape with small shifts; their vertical offsets run
  // from -17 for j = 0 to 37 for j = 6.
  for (int j = 0; j <= 6; j++) {
    const float fj = static_cast<float>(j);
    make_wave(95 + 4 * fj, 3.1f + 0.07f * fj, 5.3f - 0.05f * fj, 0.16f, 0.12f * fj, 9 * (fj - 3) + 10);
    SoftBand(wave, 2.2f, WithAlpha(Mix(palette::kAccent, palette::kWhite, 0.4), 0.16 + 0.08 * std::sin(0.6 * t + j)),
             true);
  }

  for (int i = 0; i < 70; i++) {
    const float fi = static_cast<float>(i);
    // Fractional parts of fi times fixed constants give each speck steady values u and v in [0,
    // 1). These set its column, speed, size and twinkle.
    const float u = 0.7548776f * fi - std::floor(0.7548776f * fi);
    const float v = 0.6180339f * fi - std::floor(0.6180339f * fi);
    // x wraps across the width and rise wraps within 0.9 H, so a speck climbs from the bottom and
    // reappears there.
    const float x = std::fmod(v * W + (6 * u + 4) * t, W);
    const float rise = std::fmod((14 * u + 6) * t + u * H, 0.9f * H);
    const float y = H - rise;
    // Brightness peaks on the wave line at 0.64 H and falls to the 0.08 floor at 0.45 H away, with
    // a per-speck twinkle in between.
    const float alpha = (1 - std::min(std::fabs(y - 0.64f * H) / (0.45f * H), 1.0f)) * 0.35f *
                            (0.5f + 0.5f * std::sin((2 * u + 1.5f) * t + fi)) +
                        0.08f;
    Circle(x, y, 1.8f * u + 1.2f, WithAlpha(Rgb(0xDD, 0xEB, 0xFF), alpha));
  }

  // Darkens the top 35 percent and the bottom 15 percent of the screen, then lays an even
  // translucent veil over everything when dimmed.
  VerticalGradient({0, 0, W, 0.35f * H}, Rgb(0, 0, 0, 90), Rgb(0, 0, 0, 0));
  VerticalGradient({0, 0.85f * H, W, 0.15f * H}, Rgb(0, 0, 0, 0), Rgb(0, 0, 0, 110));
  if (dimmed) VerticalGradient({0, 0, W, H}, Rgb(0x05, 0x06, 0x0F, 150), Rgb(0x05, 0x06, 0x0F, 150));
}

}  // namespace corvane::ui
