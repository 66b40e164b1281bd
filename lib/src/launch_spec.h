// The launch specification: the JSON the big message carries (encrypted and
// Base64-encoded). Member order and spacing are what the console expects.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorin/error.h"

namespace quorin {

inline constexpr std::size_t kLaunchSpecMax = 1024;

struct LaunchSpecParams {
  bool ps5 = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t max_fps = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t mtu = 0;
  std::uint64_t rtt_us = 0;
  std::uint32_t min_bandwidth_kbps = 0;
  std::int32_t codec = 0;  // 0 H264, 1 H265, 2 H265 with HDR
  std::uint8_t handshake_key[16] = {};
};

// Writes the JSON and its NUL into out; returns its length (without the NUL)
// or 0 when it does not fit.
std::size_t launch_spec_format(char* out, std::size_t out_size, const LaunchSpecParams& params);

}  // namespace quorin
