// The simulated console's test picture: a moving pattern with the frame
// number written large and, in the top 16 pixel rows, a strip of 32 equal
// blocks (white 1, black 0, most significant bit first) holding the frame
// number, so that any recording can be checked frame by frame.
#pragma once

#include <cstdint>

namespace sim {

inline constexpr int kStripRows = 16;

// Paints frame `n` into 8-bit planar YUV 4:2:0 planes.
void paint_test_picture(std::uint32_t n, int width, int height, std::uint8_t* y, int y_stride, std::uint8_t* u,
                        int u_stride, std::uint8_t* v, int v_stride);

// Reads the frame number back from a luma plane (decoded, so with coding
// noise): the middle of each block, thresholded at mid-grey.
std::uint32_t read_test_picture_strip(const std::uint8_t* y, int y_stride, int width);

}  // namespace sim
