/*
 * Paints the synthetic test picture into caller-provided YUV 4:2:0 planes and reads the frame
 * number back from the luma strip. paint_test_picture draws in layers, each overwriting the last:
 * a scrolling gradient, a bouncing square, the decimal frame number in a black box, then the
 * binary strip with neutral chroma above it. fill_rect clips every rectangle to the plane.
 * read_test_picture_strip samples the same width/32 block layout the painter uses, so the two must
 * change together.
 */
#include "media_picture.h"

#include <cstring>

namespace sim {

namespace {

// These are the video-range white and black luma levels used for the digits and the strip.
constexpr std::uint8_t kWhite = 235;
constexpr std::uint8_t kBlack = 16;

// 5x7 digits, one row per byte, bit 4 leftmost.
constexpr std::uint8_t kDigits[10][7] = {
    {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}, {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e},
    {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}, {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e},
    {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}, {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e},
    {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}, {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}, {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c},
};

// Clips to 0..max_w and 0..max_h, so a rectangle partly off the plane draws only its visible part.
void fill_rect(std::uint8_t* plane, int stride, int x0, int y0, int w, int h, std::uint8_t value, int max_w,
               int max_h) {
  for (int yy = y0; yy < y0 + h && yy < max_h; yy++) {
    if (yy < 0) continue;
    for (int xx = x0; xx < x0 + w && xx < max_w; xx++)
      if (xx >= 0) plane[yy * stride + xx] = value;
  }
}

void draw_number(std::uint32_t n, int width, int height, std::uint8_t* y, int y_stride) {
  char text[16];
  int len = 0;
  // The do/while writes one digit even for n = 0. Digits come out least significant first, which
  // is why the drawing loop below walks them in reverse.
  do {
    text[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n && len < 10);
  // The glyph scale follows the height: 720 rows give 51 pixels per font cell, and below 28 rows
  // the scale stays 1.
  const int scale = height / 14 > 1 ? height / 14 : 1;
  const int digit_w = 6 * scale;
  int x = (width - len * digit_w) / 2;
  const int y0 = (height - 7 * scale) / 2;
  // The black box leaves a margin of one scale unit around the digits.
  fill_rect(y, y_stride, x - scale, y0 - scale, len * digit_w + scale, 9 * scale, kBlack, width, height);
  for (int i = len - 1; i >= 0; i--, x += digit_w) {
    const auto& glyph = kDigits[text[i] - '0'];
    for (int row = 0; row < 7; row++)
      for (int col = 0; col < 5; col++)
        if (glyph[row] & (0x10 >> col))
          fill_rect(y, y_stride, x + col * scale, y0 + row * scale, scale, scale, kWhite, width, height);
  }
}

}  // namespace

void paint_test_picture(std::uint32_t n, int width, int height, std::uint8_t* y, int y_stride, std::uint8_t* u,
                        int u_stride, std::uint8_t* v, int v_stride) {
  // A diagonal gradient that scrolls, so every frame differs everywhere.
  for (int yy = 0; yy < height; yy++)
    for (int xx = 0; xx < width; xx++)
      y[yy * y_stride + xx] = static_cast<std::uint8_t>(48 + ((xx + yy + static_cast<int>(n) * 4) & 0x7f));
  for (int yy = 0; yy < height / 2; yy++) {
    for (int xx = 0; xx < width / 2; xx++) {
      u[yy * u_stride + xx] = static_cast<std::uint8_t>(96 + ((xx + static_cast<int>(n)) & 0x3f));
      v[yy * v_stride + xx] = static_cast<std::uint8_t>(96 + ((yy + static_cast<int>(n) * 2) & 0x3f));
    }
  }
  // A square bouncing across the picture.
  const int side = height / 6;
  const int span = width - side;
  // pos advances 8 pixels per frame and wraps at 2*span. Past span it is mirrored, so the square
  // moves right and then back left.
  const int pos = span > 0 ? static_cast<int>((n * 8) % (2 * span)) : 0;
  fill_rect(y, y_stride, pos < span ? pos : 2 * span - pos, height - side - side / 2, side, side, 200, width, height);

  draw_number(n, width, height, y, y_stride);

  // The last block takes the remainder so the strip spans the full width. For example, width 1000
  // gives 31 blocks of 31 pixels and a last block of 39.
  const int block = width / 32;
  for (int bit = 0; bit < 32; bit++) {
    const std::uint8_t value = (n >> (31 - bit)) & 1 ? kWhite : kBlack;
    fill_rect(y, y_stride, bit * block, 0, bit == 31 ? width - 31 * block : block, kStripRows, value, width, height);
  }
  // Chroma planes have half the rows, so half the strip rows are set. Value 128 keeps the strip
  // grey.
  for (int yy = 0; yy < kStripRows / 2; yy++) {
    std::memset(u + yy * u_stride, 128, static_cast<std::size_t>(width / 2));
    std::memset(v + yy * v_stride, 128, static_cast<std::size_t>(width / 2));
  }
}

std::uint32_t read_test_picture_strip(const std::uint8_t* y, int y_stride, int width) {
  const int block = width / 32;
  std::uint32_t n = 0;
  for (int bit = 0; bit < 32; bit++) {
    // Samples the middle row and column of each block, away from edges where coding blurs the
    // values.
    const std::uint8_t value = y[(kStripRows / 2) * y_stride + bit * block + block / 2];
    n = (n << 1) | (value > 128 ? 1u : 0u);
  }
  return n;
}

}  // namespace sim
