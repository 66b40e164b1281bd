// Test helper: a video frame cut into equal units with Cauchy Reed-Solomon
// parity computed by Jerasure, laid out the way the console sends them.
#pragma once

#include <cstdint>
#include <vector>

#include "takion.h"

namespace media_test {

struct FecFrame {
  std::vector<std::uint8_t> payload;             // the frame's bytes
  std::vector<std::vector<std::uint8_t>> units;  // source units, then FEC units, as sent (last source unit short)
  unsigned k = 0;
  unsigned m = 0;
  std::size_t unit_size = 0;
};

// Cuts `payload` into units of `unit_size` bytes (2 of them the prefix) and
// adds `m` parity units.
FecFrame make_fec_frame(const std::vector<std::uint8_t>& payload, std::size_t unit_size, unsigned m);

// A pseudo-random payload.
std::vector<std::uint8_t> test_payload(std::size_t size, std::uint32_t seed);

// The AV packet of unit `unit` of `frame` with index `frame_index`.
quorin::QuorinTakionAVPacket unit_packet(FecFrame& frame, unsigned unit, std::uint16_t frame_index = 1);

}  // namespace media_test
