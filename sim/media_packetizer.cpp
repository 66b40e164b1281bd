/*
 * Builds Takion AV packets for the simulated console and reads their header fields back. A video
 * frame is cut into fixed-size units, each source unit led by a 2-byte count of how much shorter
 * than full it is. Parity units are computed over the zero-padded units with Jerasure's Cauchy
 * Reed-Solomon. An audio frame is packed with copies of earlier frames kept in a history deque.
 * av_packet_info decodes the same big-endian fields so fault injection can pick out units by
 * index.
 */
#include "media_packetizer.h"

#include <jerasure.h>
#include <jerasure/cauchy.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace sim {

namespace {

constexpr unsigned kMaxRsUnits = 256;  // Reed-Solomon over GF(2^8)

void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}
std::uint32_t get16(const std::uint8_t* p) {
  return (p[0] << 8) | p[1];
}
std::uint32_t get32(const std::uint8_t* p) {
  return (get16(p) << 16) | get16(p + 2);
}

// Parity units over the zero-padded source units.
void make_parity(std::vector<std::vector<std::uint8_t>>& units, unsigned k, unsigned m, std::size_t unit_size) {
  static std::once_flag field_once;
  // The Galois field tables are process-wide, so call_once initialises them exactly once across
  // threads.
  std::call_once(field_once, [] { galois_init_default_field(8); });
  // The coding matrix is released with std::free when the function returns.
  std::unique_ptr<int, decltype(&std::free)> matrix(
      cauchy_original_coding_matrix(static_cast<int>(k), static_cast<int>(m), 8), &std::free);
  std::vector<char*> data(k), coding(m);
  for (unsigned i = 0; i < k; i++) data[i] = reinterpret_cast<char*>(units[i].data());
  for (unsigned j = 0; j < m; j++) coding[j] = reinterpret_cast<char*>(units[k + j].data());
  // Encodes all m parity units from the k source units in one call. Every unit must be unit_size
  // bytes, which the zero padding guarantees.
  jerasure_matrix_encode(static_cast<int>(k), static_cast<int>(m), 8, matrix.get(), data.data(), coding.data(),
                         static_cast<int>(unit_size));
}

}  // namespace

std::vector<AvPacket> VideoPacketizer::packetize(const std::uint8_t* frame, std::size_t size, std::uint16_t frame_index,
                                                 std::uint8_t adaptive_stream_index) {
  const std::size_t unit_size = config_.unit_size;
  const std::size_t per_unit = unit_size - 2;
  // Each source unit carries unit_size-2 frame bytes. For 5000 bytes at unit size 1200, per_unit
  // is 1198, so k = 5, and a share of 0.2 gives m = ceil(1.0) = 1. An empty frame gives k = 0 and
  // no packets.
  const unsigned k = static_cast<unsigned>((size + per_unit - 1) / per_unit);
  unsigned m = config_.fec_share > 0 ? static_cast<unsigned>(std::ceil(k * config_.fec_share)) : 0;
  // Source plus parity must fit in 256 units. k = 250 at share 0.2 wants m = 50 and is cut to 6,
  // and k of 256 or more gets no parity.
  if (k + m > kMaxRsUnits) m = k < kMaxRsUnits ? kMaxRsUnits - k : 0;

  std::vector<std::vector<std::uint8_t>> units(k + m, std::vector<std::uint8_t>(unit_size, 0));
  // Source units are sent trimmed to prefix plus data, while parity units keep the full padded
  // size.
  std::vector<std::size_t> sent_size(k + m, unit_size);
  for (unsigned i = 0; i < k; i++) {
    const std::size_t off = i * per_unit;
    const std::size_t n = std::min(per_unit, size - off);
    put16(units[i].data(), static_cast<std::uint32_t>(per_unit - n));  // how much shorter than a full unit
    std::memcpy(units[i].data() + 2, frame + off, n);
    sent_size[i] = n + 2;
  }
  if (m > 0) make_parity(units, k, m, unit_size);

  std::vector<AvPacket> packets;
  packets.reserve(k + m);
  for (unsigned u = 0; u < k + m; u++) {
    AvPacket p(kVideoHeaderSize + sent_size[u], 0);
    p[0] = 2;
    put16(&p[1], packet_index_++);
    put16(&p[3], frame_index);
    // The word at offset 5 holds the unit index in bits 21 and up, the last unit index k+m-1 in
    // bits 10..20, and the parity count in bits 0..9. av_packet_info and send_video read these
    // fields back.
    put32(&p[5], (u << 21) | ((k + m - 1) << 10) | m);
    p[9] = config_.codec;
    // 10..13 GMAC and 14..17 key position: the Takion sender's.
    p[20] = static_cast<std::uint8_t>(adaptive_stream_index << 5);
    std::memcpy(&p[kVideoHeaderSize], units[u].data(), sent_size[u]);
    packets.push_back(std::move(p));
  }
  return packets;
}

AvPacket AudioPacketizer::packetize(const std::uint8_t* frame, std::size_t size) {
  // Every frame in the history must match the new size, since all units in one packet share a
  // length. A mismatched or oversized frame returns empty and leaves the state unchanged.
  if (size == 0 || size > 255 || (!history_.empty() && history_.front().size() != size)) return {};
  // Redundancy builds up: the first packet carries no copies, and later ones carry up to
  // fec_units.
  const unsigned fec = static_cast<unsigned>(std::min<std::size_t>(config_.fec_units, history_.size()));
  const unsigned total = 1 + fec;
  const bool v12 = config_.protocol_version >= 12;
  const std::size_t header = kAudioHeaderSizeV9 + (v12 ? 1 : 0);
  AvPacket p(header + total * size, 0);
  p[0] = 3;
  put16(&p[1], packet_index_++);
  put16(&p[3], frame_index_);
  // packing holds the unit size in bits 8 and up, the copy count in bits 4..7, and 1 in the low
  // bits. Version 7 keeps only its low 10 bits and puts total-1 at bit 10; later versions put
  // total-1 at bit 16.
  const std::uint32_t packing = static_cast<std::uint32_t>(size << 8) | (fec << 4) | 1;
  if (config_.protocol_version == 7)
    put32(&p[5], ((total - 1) << 10) | (packing & 0x3ff));
  else
    put32(&p[5], ((total - 1) << 16) | packing);
  p[9] = config_.codec;
  if (v12) p[18] = config_.haptics ? 2 : 0;
  std::uint8_t* out = &p[header];
  std::memcpy(out, frame, size);
  // The copies of the frames before this one, oldest first.
  for (unsigned j = 0; j < fec; j++)
    std::memcpy(out + (1 + j) * size, history_[history_.size() - fec + j].data(), size);

  // The frame is appended only after the copies are written, so a packet never repeats its own
  // frame.
  history_.emplace_back(frame, frame + size);
  while (history_.size() > config_.fec_units) history_.pop_front();
  frame_index_++;
  return p;
}

bool av_packet_info(const AvPacket& packet, AvPacketInfo* info) {
  // The audio header length is the shorter one and already covers the nine bytes read below.
  if (packet.size() < kAudioHeaderSizeV9) return false;
  const std::uint8_t type = packet[0] & 0x0f;
  if (type != 2 && type != 3) return false;
  info->video = type == 2;
  info->packet_index = static_cast<std::uint16_t>(get16(&packet[1]));
  info->frame_index = static_cast<std::uint16_t>(get16(&packet[3]));
  const std::uint32_t word = get32(&packet[5]);
  if (info->video) {
    // Video uses 11-bit unit fields at bits 21 and 10, while audio reads 8-bit fields at bits 24
    // and 16.
    info->unit_index = word >> 21;
    info->units_total = ((word >> 10) & 0x7ff) + 1;
  } else {
    info->unit_index = word >> 24;
    info->units_total = ((word >> 16) & 0xff) + 1;
  }
  return true;
}

}  // namespace sim
