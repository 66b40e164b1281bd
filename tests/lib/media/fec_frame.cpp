/*
 * Builds erasure-coded test frames, seeded payloads and packet views over single units.
 * make_fec_frame splits the payload into k source units, each with a two-byte prefix, computes m
 * Cauchy Reed-Solomon parity units over the zero-padded buffers, and then trims the padding from
 * the source units. unit_packet points an AV packet at one stored unit.
 */
#include "fec_frame.h"

#include <jerasure.h>
#include <jerasure/cauchy.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace media_test {

FecFrame make_fec_frame(const std::vector<std::uint8_t>& payload, std::size_t unit_size, unsigned m) {
  FecFrame f;
  f.payload = payload;
  f.m = m;
  f.unit_size = unit_size;
  // Each unit spends two bytes on the prefix, so unit_size must exceed 2. Example: 468 bytes in
  // 103-byte units carry 101 bytes each, so k rounds up to 5 and the last unit holds 64.
  const std::size_t per_unit = unit_size - 2;
  f.k = static_cast<unsigned>((payload.size() + per_unit - 1) / per_unit);
  std::vector<std::vector<std::uint8_t>> padded(f.k + m, std::vector<std::uint8_t>(unit_size, 0));
  for (unsigned i = 0; i < f.k; i++) {
    const std::size_t off = i * per_unit;
    const std::size_t n = std::min(per_unit, payload.size() - off);
    // The big-endian prefix counts how many bytes this unit falls short of a full one: 37 for that
    // last unit, 0 for the others.
    const std::size_t shorter = per_unit - n;
    padded[i][0] = static_cast<std::uint8_t>(shorter >> 8);
    padded[i][1] = static_cast<std::uint8_t>(shorter);
    std::memcpy(padded[i].data() + 2, payload.data() + off, n);
  }
  std::unique_ptr<int, decltype(&std::free)> matrix(
      cauchy_original_coding_matrix(static_cast<int>(f.k), static_cast<int>(m), 8), &std::free);
  std::vector<char*> data(f.k), coding(m);
  for (unsigned i = 0; i < f.k; i++) data[i] = reinterpret_cast<char*>(padded[i].data());
  for (unsigned j = 0; j < m; j++) coding[j] = reinterpret_cast<char*>(padded[f.k + j].data());
  // Parity covers the prefix and the zero padding, not just the data bytes.
  jerasure_matrix_encode(static_cast<int>(f.k), static_cast<int>(m), 8, matrix.get(), data.data(), coding.data(),
                         static_cast<int>(unit_size));
  // Source units go out without their zero padding.
  for (unsigned i = 0; i < f.k; i++) {
    const std::size_t shorter = (padded[i][0] << 8) | padded[i][1];
    // Reads the prefix back to trim, so the 37-short unit becomes 66 bytes; parity units keep
    // their full size.
    padded[i].resize(unit_size - shorter);
  }
  f.units = std::move(padded);
  return f;
}

std::vector<std::uint8_t> test_payload(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> out(size);
  // Xorshift32 emits the low byte of each step; the +1 makes seed 0 start from 1 instead of the
  // zero state that xorshift never leaves.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

quorin::QuorinTakionAVPacket unit_packet(FecFrame& frame, unsigned unit, std::uint16_t frame_index) {
  quorin::QuorinTakionAVPacket p;
  p.frame_index = frame_index;
  p.unit_index = unit;
  p.units_in_frame_total = frame.k + frame.m;
  p.units_in_frame_fec = frame.m;
  p.is_video = true;
  // The packet points into frame.units and owns nothing, so writes through p.data change the
  // stored unit.
  p.data = frame.units[unit].data();
  p.data_size = frame.units[unit].size();
  return p;
}

}  // namespace media_test
