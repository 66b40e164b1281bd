// The AV header parsers of the three Takion protocol versions. Pure functions
// over one datagram: the payload pointer stays inside it.
#include "byte_order.h"
#include "takion.h"

namespace quorin {

namespace {

constexpr std::size_t kAVHeaderSize = 18;
constexpr std::size_t kVideoExtraSize = 3;
constexpr std::size_t kExtensionSize = 3;
constexpr std::uint8_t kHasExtension = 0x10;

// Fills the fields every version shares and zeroes the video-only ones, so a packet that skips
// them keeps no value from an earlier parse in *out.
void parse_common(QuorinTakionAVPacket* out, const std::uint8_t* buf) {
  out->is_video = (buf[0] & 0xf) == QUORIN_TAKION_PACKET_VIDEO;
  out->is_haptics = false;
  out->packet_index = load_be16(buf + 1);
  out->frame_index = load_be16(buf + 3);
  out->codec = buf[9];
  out->adaptive_stream_index = 0;
  out->header_word = 0;
  out->header_byte_21 = 0;
}

// Video layout of the 32-bit word at bytes 5 to 8 is 11 bits unit index, 11 bits unit count minus
// one and 10 bits FEC count. For example, 0x00200C02 gives unit 1 of 4 with 2 FEC units.
void split_video_word(QuorinTakionAVPacket* out, std::uint32_t w) {
  out->unit_index = (w >> 21) & 0x7ff;
  out->units_in_frame_total = ((w >> 10) & 0x7ff) + 1;
  out->units_in_frame_fec = w & 0x3ff;
}

// Audio layout is 8, 8 and 16 bits, so 0x01030002 gives unit 1 of 4 with 2 FEC units.
void split_audio_word(QuorinTakionAVPacket* out, std::uint32_t w) {
  out->unit_index = (w >> 24) & 0xff;
  out->units_in_frame_total = ((w >> 16) & 0xff) + 1;
  out->units_in_frame_fec = w & 0xffff;
}

bool set_payload(QuorinTakionAVPacket* out, std::uint8_t* buf, std::size_t size, std::size_t offset) {
  // The minimum sizes do not count the extension, so an extended header can
  // still run past a short datagram.
  if (offset > size) return false;
  out->data = buf + offset;
  out->data_size = size - offset;
  return true;
}

bool parse_v9_v12(QuorinTakionAVPacket* out, std::uint8_t* buf, std::size_t size, std::uint64_t key_pos_remote,
                  bool v12) {
  if (size < 1) return false;
  const bool video = (buf[0] & 0xf) == QUORIN_TAKION_PACKET_VIDEO;
  // The minimums cover at least the fixed fields read below; a video packet reads up to byte 21.
  const std::size_t min = video ? 25 : (v12 ? 21 : 20);
  if (size < min) return false;
  parse_common(out, buf);
  const std::uint32_t word = load_be32(buf + 5);
  // The 32-bit key position on the wire is widened to 64 bits against the last remote position.
  out->key_pos = takion_extend_key_pos(key_pos_remote, load_be32(buf + 14));
  // Bit 0x10 of byte 0 puts a 3-byte extension between the header and the payload.
  const std::size_t ext = (buf[0] & kHasExtension) ? kExtensionSize : 0;
  if (video) {
    split_video_word(out, word);
    out->header_word = load_be16(buf + 18);
    out->adaptive_stream_index = buf[20] >> 5;
    out->header_byte_21 = buf[21];
    return set_payload(out, buf, size, kAVHeaderSize + kVideoExtraSize + ext);
  }
  split_audio_word(out, word);
  std::size_t offset = kAVHeaderSize + ext;
  if (v12) {
    // Needed because the extension is not counted in the minimum: size 21 with an extension gives
    // offset 21 and fails here.
    if (offset >= size) return false;
    out->is_haptics = buf[offset] == 2;
    ++offset;
  }
  return set_payload(out, buf, size, offset);
}

}  // namespace

// Picks the 64-bit value with these low 32 bits nearest to last, moving one 2^32 window when the
// low part jumps by more than half of it. Last 0x1FFFFFFF0 with low 0x10 gives 0x200000010, and
// last 0x200000010 with low 0xFFFFFFF0 gives 0x1FFFFFFF0. In the first window it never steps below
// zero.
std::uint64_t takion_extend_key_pos(std::uint64_t last, std::uint32_t low) {
  constexpr std::uint64_t kWindow = std::uint64_t(1) << 32;
  std::uint64_t high = last & ~(kWindow - 1);
  const std::uint32_t last_low = std::uint32_t(last);
  if (low < last_low && last_low - low > 0x80000000u)
    high += kWindow;
  else if (low > last_low && low - last_low > 0x80000000u && high != 0)
    high -= kWindow;
  return high | low;
}

// Takes the key position as the raw 32 bits and ignores the last remote position. It also splits
// the word with the video layout for audio packets.
bool takion_parse_av_v7(QuorinTakionAVPacket* out, std::uint8_t* buf, std::size_t size, std::uint64_t) {
  if (size < 1) return false;
  const bool video = (buf[0] & 0xf) == QUORIN_TAKION_PACKET_VIDEO;
  const std::size_t ext = (buf[0] & kHasExtension) ? kExtensionSize : 0;
  const std::size_t header = kAVHeaderSize + (video ? kVideoExtraSize : 0) + ext;
  if (size < header) return false;
  parse_common(out, buf);
  split_video_word(out, load_be32(buf + 5));
  out->key_pos = load_be32(buf + 14);
  if (video) {
    out->header_word = load_be16(buf + 18);
    out->adaptive_stream_index = buf[20] >> 5;
  }
  return set_payload(out, buf, size, header);
}

bool takion_parse_av_v9(QuorinTakionAVPacket* out, std::uint8_t* buf, std::size_t size, std::uint64_t key_pos_remote) {
  return parse_v9_v12(out, buf, size, key_pos_remote, false);
}

bool takion_parse_av_v12(QuorinTakionAVPacket* out, std::uint8_t* buf, std::size_t size, std::uint64_t key_pos_remote) {
  return parse_v9_v12(out, buf, size, key_pos_remote, true);
}

}  // namespace quorin
