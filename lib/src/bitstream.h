// Reads just enough of H.264 and H.265 parameter sets and slice headers to
// tell key frames from predicted ones and to find (and, for H.265, rewrite)
// the reference a predicted frame uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorin/log.h"

namespace quorin {

enum QuorinBitstreamCodec {
  QUORIN_BITSTREAM_CODEC_H264 = 0,
  QUORIN_BITSTREAM_CODEC_H265 = 1,
};

enum QuorinBitstreamSliceType {
  QUORIN_BITSTREAM_SLICE_UNKNOWN = 0,
  QUORIN_BITSTREAM_SLICE_I = 1,
  QUORIN_BITSTREAM_SLICE_P = 2,
};

struct QuorinBitstreamSlice {
  QuorinBitstreamSliceType slice_type = QUORIN_BITSTREAM_SLICE_UNKNOWN;
  std::uint32_t reference_frame = 0xff;  // 0xff: none
};

struct QuorinBitstream {
  const QuorinLog* log = nullptr;
  QuorinBitstreamCodec codec = QUORIN_BITSTREAM_CODEC_H264;
  // log2_max_frame_num_minus4 (H.264) or log2_max_pic_order_cnt_lsb_minus4 (H.265).
  std::uint32_t log2_max_minus4 = 0;
};

void bitstream_init(QuorinBitstream* bs, const QuorinLog* log, QuorinBitstreamCodec codec);
bool bitstream_header(QuorinBitstream* bs, const std::uint8_t* data, std::size_t size);
bool bitstream_slice(QuorinBitstream* bs, const std::uint8_t* data, std::size_t size, QuorinBitstreamSlice* slice);
// Makes the frame's first slice use the frame `reference` + 1 frames back,
// in place. Always false for H.264.
bool bitstream_slice_set_reference_frame(QuorinBitstream* bs, std::uint8_t* data, std::size_t size,
                                         std::uint32_t reference);

}  // namespace quorin
