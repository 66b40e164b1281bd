// Colours and design units shared by every screen.
//
// Colours are 32-bit words with red in the lowest byte, then green, blue and
// alpha in the highest byte.
#pragma once

#include <cstdint>

namespace corvane::ui {

using Color = std::uint32_t;

namespace palette {
inline constexpr Color kAccent = 0xFFFFE500;
inline constexpr Color kAccent2 = 0xFFFF4D7C;
inline constexpr Color kPink = 0xFF9A3DFF;
inline constexpr Color kText = 0xFFFFF3F4;
inline constexpr Color kMuted = 0xFFCCA6A9;
inline constexpr Color kPlaceholder = 0xFF936A6D;
inline constexpr Color kPanel = 0xFF451F1C;
inline constexpr Color kPanelHover = 0xFF622E2A;
inline constexpr Color kToggleOff = 0xFF4E2C2A;
inline constexpr Color kField = 0xFF1E0C0B;
inline constexpr Color kHairline = 0x16FFFFFF;
inline constexpr Color kFocusRing = 0xE6FFE500;
inline constexpr Color kGold = 0xFF49B9E9;
inline constexpr Color kError = 0xFF7054FF;
inline constexpr Color kWarning = 0xFF47B5FF;
inline constexpr Color kSuccess = 0xFFA0E62E;
inline constexpr Color kWhite = 0xFFFFFFFF;
inline constexpr Color kBlack = 0xFF000000;
}  // namespace palette

constexpr Color Rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
  return static_cast<Color>(r) | (static_cast<Color>(g) << 8) | (static_cast<Color>(b) << 16) |
         (static_cast<Color>(a) << 24);
}
constexpr std::uint8_t Red(Color c) {
  return c & 0xFF;
}
constexpr std::uint8_t Green(Color c) {
  return (c >> 8) & 0xFF;
}
constexpr std::uint8_t Blue(Color c) {
  return (c >> 16) & 0xFF;
}
constexpr std::uint8_t AlphaOf(Color c) {
  return (c >> 24) & 0xFF;
}

// Component-wise linear mix of all four bytes, t clamped to 0..1.
Color Mix(Color a, Color b, double t);
// Multiplies only the alpha byte by f (clamped to 0..1).
Color Fade(Color c, double f);
// The same colour with alpha a (0..1).
Color WithAlpha(Color c, double a);

struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
  bool Contains(float px, float py) const { return px >= x && px < x + w && py >= y && py < y + h; }
  float cx() const { return x + w / 2; }
  float cy() const { return y + h / 2; }
  Rect Inset(float d) const { return {x + d, y + d, w - 2 * d, h - 2 * d}; }
};

// Scale from renderer output height: design units are lines of a 1080-line screen.
inline constexpr float kDesignHeight = 1080.0f;
float ScaleForHeight(int output_height);

}  // namespace corvane::ui
