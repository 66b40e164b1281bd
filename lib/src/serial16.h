// 16-bit serial order of frame and packet indexes. Indexes exactly 32768
// apart are neither newer nor older than each other.
#pragma once

#include <cstdint>

namespace quorin {

constexpr bool serial16_newer(std::uint16_t a, std::uint16_t b) {
  return (a > b && a - b <= 32767) || (a < b && b - a >= 32769);
}
constexpr bool serial16_older(std::uint16_t a, std::uint16_t b) {
  return (a < b && b - a <= 32767) || (a > b && a - b >= 32769);
}

}  // namespace quorin
