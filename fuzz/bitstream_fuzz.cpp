// Parameter sets and slice headers come from the console.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bitstream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The low bit of the first byte picks H.265 or H.264, so one corpus reaches both parsers.
  const auto codec = (data[0] & 1) ? quorin::QUORIN_BITSTREAM_CODEC_H265 : quorin::QUORIN_BITSTREAM_CODEC_H264;
  // The second byte's low five bits give a reference from 0 to 31; for example 0x25 gives 5.
  const std::uint32_t reference = data[1] & 0x1f;
  std::vector<std::uint8_t> frame(data + 2, data + size);
  quorin::QuorinBitstream bs;
  // The same state goes through the header, slice and reference-frame calls in that order; their
  // results are dropped, so only a crash counts.
  quorin::bitstream_init(&bs, nullptr, codec);
  (void)quorin::bitstream_header(&bs, frame.data(), frame.size());
  quorin::QuorinBitstreamSlice slice;
  (void)quorin::bitstream_slice(&bs, frame.data(), frame.size(), &slice);
  (void)quorin::bitstream_slice_set_reference_frame(&bs, frame.data(), frame.size(), reference);
  return 0;
}
