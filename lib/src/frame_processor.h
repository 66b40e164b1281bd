// The frame processor: assembles one video frame at a time from its units
// (source units first, then Reed-Solomon parity units), rebuilds missing
// source units from the parity, and counts frames, bytes and lost units.
//
// No lock: owned by the video receiver and used only on the Takion receive
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "quorin/error.h"
#include "quorin/log.h"

namespace quorin {

struct QuorinTakionAVPacket;
struct QuorinPacketStats;

// Frames and bytes assembled since the last reset, for the measured bitrate.
struct QuorinStreamStats {
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
};

void stream_stats_reset(QuorinStreamStats* stats);
void stream_stats_frame(QuorinStreamStats* stats, std::uint64_t bytes);
// bytes * 8 * framerate / frames, 0 without frames.
std::uint64_t stream_stats_bitrate(const QuorinStreamStats* stats, std::uint64_t framerate);

enum QuorinFrameProcessorFlushResult {
  QUORIN_FRAME_PROCESSOR_FLUSH_RESULT_SUCCESS = 0,
  QUORIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_SUCCESS = 1,
  QUORIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_FAILED = 2,
  QUORIN_FRAME_PROCESSOR_FLUSH_RESULT_FAILED = 3,
};

inline constexpr std::uint32_t kFrameProcessorUnitSlotsMax = 512;

struct QuorinAlignedFree {
  void operator()(std::uint8_t* p) const;
};

struct QuorinFrameProcessor {
  const QuorinLog* log = nullptr;
  // One slot of buf_stride_per_unit bytes per unit, then 64 spare zero bytes.
  std::unique_ptr<std::uint8_t[], QuorinAlignedFree> frame_buf;
  std::uint64_t frame_buf_size = 0;  // without the 64 spare bytes
  std::uint64_t buf_size_per_unit = 0;
  std::uint64_t buf_stride_per_unit = 0;
  std::uint32_t units_source_expected = 0;
  std::uint32_t units_fec_expected = 0;
  std::uint32_t units_source_received = 0;
  std::uint32_t units_fec_received = 0;
  std::unique_ptr<std::uint64_t[]> unit_slots;  // bytes stored per unit, 0 = missing
  std::uint64_t unit_slots_size = 0;
  bool flushed = true;
  QuorinStreamStats stream_stats;
};

QuorinError frame_processor_init(QuorinFrameProcessor* fp, const QuorinLog* log);
void frame_processor_fini(QuorinFrameProcessor* fp);
// Sizes the buffers for the frame that `packet` (its first received unit) belongs to.
QuorinError frame_processor_alloc_frame(QuorinFrameProcessor* fp, const QuorinTakionAVPacket* packet);
QuorinError frame_processor_put_unit(QuorinFrameProcessor* fp, const QuorinTakionAVPacket* packet);
bool frame_processor_flush_possible(const QuorinFrameProcessor* fp);
// The frame points into the processor's buffer and stays valid until the
// next frame_processor_alloc_frame.
QuorinFrameProcessorFlushResult frame_processor_flush(QuorinFrameProcessor* fp, std::uint8_t** frame,
                                                      std::size_t* frame_size);
void frame_processor_report_packet_stats(const QuorinFrameProcessor* fp, QuorinPacketStats* stats);

// Rebuilds the erased units of k data and m coding units laid out `stride`
// bytes apart in `frame_buf` (Cauchy Reed-Solomon over GF(2^8)).
QuorinError fec_decode(std::uint8_t* frame_buf, std::size_t unit_size, std::size_t stride, unsigned k, unsigned m,
                       const unsigned* erasures, std::size_t erasures_count);

}  // namespace quorin
