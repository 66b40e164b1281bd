/*
 * Rebuilds the client's packet record from a simulated console packet by reading big-endian fields
 * at fixed offsets; data points into the packet's own bytes, so the packet must outlive the
 * record.
 */
#include "sim_packets.h"

namespace media_test {

quorin::QuorinTakionAVPacket av_packet_from_sim(sim::AvPacket& p) {
  quorin::QuorinTakionAVPacket a;
  auto be16 = [&](std::size_t i) { return static_cast<std::uint16_t>((p[i] << 8) | p[i + 1]); };
  // Bytes 5 to 8 form one 32-bit word: video splits it 11/11/10 bits, audio 8/8/16, and the total
  // is stored minus one.
  const std::uint32_t word = (static_cast<std::uint32_t>(be16(5)) << 16) | be16(7);
  a.packet_index = be16(1);
  a.frame_index = be16(3);
  a.codec = p[9];
  a.is_video = (p[0] & 0x0f) == 2;
  if (a.is_video) {
    a.unit_index = word >> 21;
    a.units_in_frame_total = ((word >> 10) & 0x7ff) + 1;
    a.units_in_frame_fec = word & 0x3ff;
    a.header_word = be16(18);
    a.adaptive_stream_index = p[20] >> 5;
    a.data = p.data() + 21;
    a.data_size = p.size() - 21;
  } else {
    a.unit_index = word >> 24;
    a.units_in_frame_total = ((word >> 16) & 0xff) + 1;
    a.units_in_frame_fec = word & 0xffff;
    a.is_haptics = p[18] == 2;
    a.data = p.data() + 19;
    a.data_size = p.size() - 19;
  }
  return a;
}

}  // namespace media_test
