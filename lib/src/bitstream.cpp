/*
 * Parses H.264 and H.265 NAL units that begin with a four-byte start code within the first 65
 * bytes. bitstream_header reads the sequence parameter set but keeps only the width of frame_num
 * or of the picture order count LSB. The slice parsers need that width to skip the field, so the
 * header must be parsed before any slice. bitstream_slice reports the slice type and the reference
 * index. For H.265, bitstream_slice_set_reference_frame reparses the header with NalReader and
 * flips used flags in the caller's buffer, at the bit positions the reader reports.
 */
#include "bitstream.h"

namespace quorin {

namespace {

constexpr std::size_t kStartCodeWindow = 65;  // a start code must begin at offset 0 to 64

// Reads bits of a NAL unit payload, skipping emulation-prevention bytes (the
// 03 after two zero bytes) and remembering where each bit sits in the
// original bytes, so that a flag can be rewritten in place.
class NalReader {
 public:
  NalReader(const std::uint8_t* data, std::size_t size, std::size_t pos) : data_(data), size_(size), pos_(pos) {
    skip_emulation();
  }

  bool ok() const { return ok_; }

  std::uint32_t bit() {
    // Reading past the end latches ok_ to false and yields 0 bits, so a caller can read a whole
    // field and check ok() once.
    if (pos_ >= size_) {
      ok_ = false;
      return 0;
    }
    const std::uint32_t b = (data_[pos_] >> (7 - bit_)) & 1;
    if (++bit_ == 8) {
      // Zero bytes are counted only when they are finished, so the 03 check runs only at byte
      // boundaries.
      zeros_ = data_[pos_] == 0 ? zeros_ + 1 : 0;
      bit_ = 0;
      pos_++;
      skip_emulation();
    }
    return b;
  }

  std::uint32_t bits(unsigned n) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; i++) v = (v << 1) | bit();
    return v;
  }

  void skip(unsigned n) {
    for (unsigned i = 0; i < n; i++) bit();
  }

  // Unsigned Exp-Golomb; values above 32 bits fail the read.
  std::uint32_t ue() {
    unsigned leading = 0;
    while (bit() == 0) {
      // Both a run of more than 31 zeros and running off the end stop here, because bit() returns
      // 0 past the end.
      if (!ok_ || ++leading > 31) {
        ok_ = false;
        return 0;
      }
    }
    // Example: the bits 00111 give leading = 2 and then bits(2) = 3, so the value is 4 - 1 + 3 =
    // 6.
    return static_cast<std::uint32_t>((std::uint64_t{1} << leading) - 1 + bits(leading));
  }

  // Where the next bit sits in the original bytes.
  std::size_t byte_pos() const { return pos_; }
  unsigned bit_pos() const { return bit_; }

 private:
  void skip_emulation() {
    // Example: in 00 00 03 01 the 03 is skipped, and the next bit comes from 01.
    if (zeros_ >= 2 && pos_ < size_ && data_[pos_] == 3) {
      pos_++;
      zeros_ = 0;
    }
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_;
  unsigned bit_ = 0;
  // Counts zero bytes read in a row; an 03 after two of them is dropped, and the count restarts.
  unsigned zeros_ = 0;
  bool ok_ = true;
};

bool is_start_code(const std::uint8_t* data, std::size_t size, std::size_t i) {
  // Only the four-byte form 00 00 00 01 is recognised.
  return i + 4 <= size && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1;
}

// Offset just after the first start code at `from` .. `from` + 64, or 0.
std::size_t find_start_code(const std::uint8_t* data, std::size_t size, std::size_t from) {
  // Returning i + 4 keeps 0 free as the not-found value, since a code at offset 0 yields 4.
  for (std::size_t i = from; i < from + kStartCodeWindow && i + 4 <= size; i++)
    if (is_start_code(data, size, i)) return i + 4;
  return 0;
}

struct H265Slice {
  std::uint32_t nal_type = 0;
  QuorinBitstreamSlice slice;
  std::uint32_t num_negative_pics = 0;
};

bool parse_sps_h264(QuorinBitstream* bs, const std::uint8_t* data, std::size_t size) {
  const std::size_t start = find_start_code(data, size, 0);
  if (!start || start >= size) {
    QUORIN_LOGW(bs->log, "parse_sps_h264: No startcode found");
    return false;
  }
  // The H.264 NAL header is one byte, with the type in its low five bits; 7 is a sequence
  // parameter set.
  const std::uint32_t nal_type = data[start] & 0x1f;
  if (nal_type != 7) {
    QUORIN_LOGW(bs->log, "parse_sps_h264: Unexpected NAL unit type %u", nal_type);
    return false;
  }
  NalReader r(data, size, start + 1);
  const std::uint32_t profile_idc = r.bits(8);
  r.skip(8);  // constraint flags
  r.skip(8);  // level_idc
  r.ue();     // seq_parameter_set_id
  // These profiles carry chroma format and bit depth fields before log2_max_frame_num_minus4;
  // other profiles go straight to it.
  switch (profile_idc) {
    case 44:
    case 83:
    case 86:
    case 100:
    case 110:
    case 118:
    case 122:
    case 128:
    case 134:
    case 135:
    case 138:
    case 139:
    case 244: {
      if (r.ue() == 3) r.skip(1);  // chroma_format_idc, separate_colour_plane_flag
      r.ue();                      // bit_depth_luma_minus8
      r.ue();                      // bit_depth_chroma_minus8
      r.skip(1);                   // qpprime_y_zero_transform_bypass_flag
      // A scaling matrix would have to be parsed to reach the next field, so such streams are
      // rejected.
      if (r.bit()) return false;   // seq_scaling_matrix_present_flag: not supported
      break;
    }
    default: break;
  }
  bs->log2_max_minus4 = r.ue();
  if (!r.ok()) return false;
  // Values above 12 lie outside the field's range and would make the slice parser skip too many
  // bits.
  if (bs->log2_max_minus4 > 12) {
    QUORIN_LOGW(bs->log, "parse_sps_h264: Unexpected log2_max_frame_num_minus4 value %u", bs->log2_max_minus4);
    return false;
  }
  return true;
}

void skip_profile_tier_level(NalReader& r, std::uint32_t max_sub_layers_minus1) {
  r.skip(88);  // general profile space, tier, profile, compatibility and constraint flags
  r.skip(8);   // general_level_idc
  bool profile_present[8] = {};
  bool level_present[8] = {};
  for (std::uint32_t i = 0; i < max_sub_layers_minus1; i++) {
    profile_present[i] = r.bit();
    level_present[i] = r.bit();
  }
  // When sub-layers exist, two reserved bits for each unused slot pad the flags to eight entries.
  // max_sub_layers_minus1 is three bits, so it never exceeds 7 and the arrays of 8 hold every
  // entry.
  if (max_sub_layers_minus1 > 0)
    for (std::uint32_t i = max_sub_layers_minus1; i < 8; i++) r.skip(2);
  for (std::uint32_t i = 0; i < max_sub_layers_minus1; i++) {
    if (profile_present[i]) r.skip(88);
    if (level_present[i]) r.skip(8);
  }
}

bool parse_sps_h265(QuorinBitstream* bs, const std::uint8_t* data, std::size_t size) {
  std::size_t start = find_start_code(data, size, 0);
  if (!start || start >= size) {
    QUORIN_LOGW(bs->log, "parse_sps_h265: No startcode found");
    return false;
  }
  // The H.265 NAL header is two bytes, with the type in bits 1 to 6 of the first byte; 32 is a
  // video parameter set and 33 a sequence parameter set.
  std::uint32_t nal_type = (data[start] >> 1) & 0x3f;
  while (nal_type == 32) {  // the video parameter set
    // The next start code must begin within 65 bytes of the end of the previous one.
    start = find_start_code(data, size, start);
    if (!start || start >= size) {
      QUORIN_LOGW(bs->log, "parse_sps_h265: No startcode found");
      return false;
    }
    nal_type = (data[start] >> 1) & 0x3f;
  }
  if (nal_type != 33) {
    QUORIN_LOGW(bs->log, "parse_sps_h265: Unexpected NAL unit type %u", nal_type);
    return false;
  }
  NalReader r(data, size, start + 2);
  r.skip(4);  // sps_video_parameter_set_id
  const std::uint32_t max_sub_layers_minus1 = r.bits(3);
  r.skip(1);  // sps_temporal_id_nesting_flag
  skip_profile_tier_level(r, max_sub_layers_minus1);
  r.ue();                      // sps_seq_parameter_set_id
  if (r.ue() == 3) r.skip(1);  // chroma_format_idc, separate_colour_plane_flag
  r.ue();                      // pic_width_in_luma_samples
  r.ue();                      // pic_height_in_luma_samples
  // The four conformance window offsets are read and discarded.
  if (r.bit()) {               // conformance_window_flag
    for (int i = 0; i < 4; i++) r.ue();
  }
  r.ue();  // bit_depth_luma_minus8
  r.ue();  // bit_depth_chroma_minus8
  bs->log2_max_minus4 = r.ue();
  if (!r.ok()) return false;
  if (bs->log2_max_minus4 > 12) {
    QUORIN_LOGW(bs->log, "parse_sps_h265: Unexpected log2_max_pic_order_cnt_lsb_minus4 value %u", bs->log2_max_minus4);
    return false;
  }
  return true;
}

bool parse_slice_h264(QuorinBitstream* bs, const std::uint8_t* data, std::size_t size, QuorinBitstreamSlice* slice) {
  const std::size_t start = find_start_code(data, size, 0);
  if (!start || start >= size) {
    QUORIN_LOGW(bs->log, "parse_slice_h264: No startcode found");
    return false;
  }
  const std::uint32_t nal_type = data[start] & 0x1f;
  if (nal_type != 1 && nal_type != 5) {
    QUORIN_LOGW(bs->log, "parse_slice_h264: Unexpected NAL unit type %u", nal_type);
    return false;
  }
  NalReader r(data, size, start + 1);
  r.ue();  // first_mb_in_slice
  // Only P (0, 5) and I (2, 7) are told apart; types 1, 3, 4 and 6, and any value of 8 or more,
  // become unknown.
  static constexpr QuorinBitstreamSliceType kTypes[] = {QUORIN_BITSTREAM_SLICE_P,       QUORIN_BITSTREAM_SLICE_UNKNOWN,
                                                        QUORIN_BITSTREAM_SLICE_I,       QUORIN_BITSTREAM_SLICE_UNKNOWN,
                                                        QUORIN_BITSTREAM_SLICE_UNKNOWN, QUORIN_BITSTREAM_SLICE_P,
                                                        QUORIN_BITSTREAM_SLICE_UNKNOWN, QUORIN_BITSTREAM_SLICE_I};
  const std::uint32_t slice_type = r.ue();
  slice->slice_type = slice_type < 8 ? kTypes[slice_type] : QUORIN_BITSTREAM_SLICE_UNKNOWN;
  // An IDR slice is a key frame with no reference to report, so parsing stops here.
  if (nal_type == 5) return r.ok();

  // Without a list modification, the slice reports reference 0.
  slice->reference_frame = 0;
  r.ue();                           // pic_parameter_set_id
  // frame_num is log2_max_minus4 + 4 bits wide, so the header must have been parsed first.
  r.skip(bs->log2_max_minus4 + 4);  // frame_num
  if (r.bit()) r.ue();              // num_ref_idx_active_override_flag, num_ref_idx_l0_active_minus1
  if (r.bit()) {                    // ref_pic_list_modification_flag_l0
    // At most three modification entries are read. An idc of 3 ends the list and is the only
    // successful exit, so a longer list or an unknown idc fails. When several idc 0 entries
    // appear, the last one wins.
    for (int i = 0; i < 3 && r.ok(); i++) {
      switch (r.ue()) {  // modification_of_pic_nums_idc
        case 0: slice->reference_frame = r.ue(); break;
        case 1:
        case 2: r.ue(); break;
        case 3: return r.ok();
        default: i = 3; break;
      }
    }
    // The warning is logged only when the bits themselves were readable.
    if (r.ok()) QUORIN_LOGW(bs->log, "parse_slice_h264: Failed to parse ref_pic_list_modification");
    return false;
  }
  return r.ok();
}

// Reads an H.265 slice header up to the first used entry of the slice's own
// short-term reference set. `flags`, when given, receives the position of
// every used_by_curr_pic_s0_flag read (at most 16).
bool parse_slice_h265(QuorinBitstream* bs, const char* func, const std::uint8_t* data, std::size_t size, H265Slice* out,
                      NalReader* reader_out, bool stop_at_first_used) {
  const std::size_t start = find_start_code(data, size, 0);
  // start + 1 must also be in range, because the H.265 NAL header has two bytes.
  if (!start || start + 1 >= size) {
    QUORIN_LOGW(bs->log, "%s: No startcode found", func);
    return false;
  }
  out->nal_type = (data[start] >> 1) & 0x3f;
  // Only types 1 and 20 are accepted; type 20 is treated as a key frame below.
  if (out->nal_type != 1 && out->nal_type != 20) {
    QUORIN_LOGW(bs->log, "%s: Unexpected NAL unit type %u", func, out->nal_type);
    return false;
  }
  NalReader r(data, size, start + 2);
  const bool first_slice_segment = r.bit();
  if (out->nal_type == 20) r.skip(1);  // no_output_of_prior_pics_flag
  r.ue();                              // slice_pic_parameter_set_id
  if (!first_slice_segment) r.ue();    // slice_segment_address
  const std::uint32_t slice_type = r.ue();
  // H.265 slice_type 0 (B) is reported as unknown.
  out->slice.slice_type = slice_type == 1   ? QUORIN_BITSTREAM_SLICE_P
                          : slice_type == 2 ? QUORIN_BITSTREAM_SLICE_I
                                            : QUORIN_BITSTREAM_SLICE_UNKNOWN;
  if (out->nal_type == 20) return r.ok();

  // 0xff means no reference was found; it stays so unless a used entry turns up below.
  out->slice.reference_frame = 0xff;
  r.skip(bs->log2_max_minus4 + 4);  // slice_pic_order_cnt_lsb
  // The slice picks a set from the sequence parameter set, which is not parsed here. No reference
  // is reported, but the parse still counts as a success.
  if (r.bit()) {                    // short_term_ref_pic_set_sps_flag
    if (!r.ok()) return false;
    QUORIN_LOGV(bs->log, "%s: No ref frame found", func);
    return true;
  }
  out->num_negative_pics = r.ue();
  if (!r.ok()) return false;
  if (out->num_negative_pics > 16) {
    QUORIN_LOGW(bs->log, "%s: Unexpected num_negative_pics %u", func, out->num_negative_pics);
    return false;
  }
  r.ue();  // num_positive_pics
  // On the rewriting path, the reader is handed back positioned at the first delta_poc_s0_minus1,
  // so the caller can walk the entries itself.
  if (!stop_at_first_used) {
    *reader_out = r;
    return r.ok();
  }
  for (std::uint32_t i = 0; i < out->num_negative_pics; i++) {
    r.ue();  // delta_poc_s0_minus1
    // The index of the first entry whose used flag is set becomes the reference. Example: flags 0,
    // 0, 1 give reference_frame 2.
    if (r.bit()) {
      if (!r.ok()) return false;
      out->slice.reference_frame = i;
      return true;
    }
  }
  if (!r.ok()) return false;
  // If no negative picture is marked used, the reference stays 0xff and the parse still succeeds.
  QUORIN_LOGV(bs->log, "%s: No ref frame found", func);
  return true;
}

bool slice_set_reference_frame_h265(QuorinBitstream* bs, std::uint8_t* data, std::size_t size,
                                    std::uint32_t reference) {
  static constexpr const char* kFunc = "slice_set_reference_frame_h265";
  H265Slice s;
  // Placeholder; parse_slice_h265 overwrites it with a reader positioned at the set's entries.
  NalReader r(data, size, size);
  if (!parse_slice_h265(bs, kFunc, data, size, &s, &r, false)) return false;
  if (s.nal_type != 1) {
    QUORIN_LOGW(bs->log, "%s: Unexpected NAL unit type %u", kFunc, s.nal_type);
    return false;
  }
  if (s.slice.slice_type != QUORIN_BITSTREAM_SLICE_P) {
    QUORIN_LOGW(bs->log, "%s: Not P slice", kFunc);
    return false;
  }
  // reference must name one of the negative pictures. Example: with 3 of them, only 0 to 2 are
  // accepted.
  if (s.num_negative_pics == 0 || reference >= s.num_negative_pics) return false;
  for (std::uint32_t i = 0; i <= reference; i++) {
    r.ue();  // delta_poc_s0_minus1
    // The position is taken before the flag is read. Because the reader has already stepped over
    // any emulation-prevention byte, it points at the flag's byte in data.
    const std::size_t byte = r.byte_pos();
    const unsigned bit = r.bit_pos();
    r.bit();
    if (!r.ok()) return false;
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> bit);
    // Flags before the target are cleared and the target's flag is set, so a later parse that
    // stops at the first used entry reports exactly reference; entries after it are left alone.
    // Example: reference 1 clears entry 0's flag and sets entry 1's.
    if (i < reference)
      data[byte] &= static_cast<std::uint8_t>(~mask);
    else
      data[byte] |= mask;
  }
  return true;
}

}  // namespace

void bitstream_init(QuorinBitstream* bs, const QuorinLog* log, QuorinBitstreamCodec codec) {
  bs->log = log;
  bs->codec = codec;
  bs->log2_max_minus4 = 0;
}

bool bitstream_header(QuorinBitstream* bs, const std::uint8_t* data, std::size_t size) {
  // Reset first, so a failure before the field is read leaves 0.
  bs->log2_max_minus4 = 0;
  return bs->codec == QUORIN_BITSTREAM_CODEC_H265 ? parse_sps_h265(bs, data, size) : parse_sps_h264(bs, data, size);
}

// The slice starts from the defaults (unknown type, reference 0xff), and these remain on any early
// failure.
bool bitstream_slice(QuorinBitstream* bs, const std::uint8_t* data, std::size_t size, QuorinBitstreamSlice* slice) {
  *slice = QuorinBitstreamSlice{};
  if (bs->codec == QUORIN_BITSTREAM_CODEC_H264) return parse_slice_h264(bs, data, size, slice);
  H265Slice s;
  // Placeholder reader; parse_slice_h265 does not hand one back when it stops at the first used
  // entry.
  NalReader unused(data, size, size);
  if (!parse_slice_h265(bs, "parse_slice_h265", data, size, &s, &unused, true)) return false;
  *slice = s.slice;
  return true;
}

bool bitstream_slice_set_reference_frame(QuorinBitstream* bs, std::uint8_t* data, std::size_t size,
                                         std::uint32_t reference) {
  if (bs->codec == QUORIN_BITSTREAM_CODEC_H264) return false;
  return slice_set_reference_frame_h265(bs, data, size, reference);
}

}  // namespace quorin
