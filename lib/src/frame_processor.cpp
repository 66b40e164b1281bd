/*
 * Reassembles frames from Takion AV units and recovers lost source units with Cauchy Reed-Solomon
 * coding from Jerasure. frame_processor_alloc_frame sizes one zeroed buffer of equal-stride slots
 * for the source and FEC units of a frame. frame_processor_put_unit copies each unit into its slot
 * and records its size in unit_slots, where zero means not yet received. frame_processor_flush
 * runs fec_decode when source units are missing, then packs the source units, each without its
 * 2-byte prefix, at the start of the buffer and returns a pointer into that buffer. drop_frame
 * zeroes the expected counts so units and flushes are refused after a failed sizing.
 */
#include "frame_processor.h"

#include <jerasure.h>
#include <jerasure/cauchy.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "packet_stats.h"
#include "takion.h"

namespace quorin {

namespace {

// Extra bytes allocated and zeroed past the last slot; dump_unit treats them as readable.
constexpr std::uint64_t kFrameBufSpare = 64;
constexpr std::size_t kUnitDumpSize = 0x50;

std::uint16_t read_be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Hex dump of up to kUnitDumpSize bytes of unit `unit`, cut to the buffer.
void dump_unit(const QuorinFrameProcessor* fp, QuorinLogLevel level, std::uint64_t offset) {
  // The dump is cut to the allocated size including the spare bytes, so an offset near the end
  // prints fewer bytes.
  const std::uint64_t end = fp->frame_buf_size + kFrameBufSpare;
  if (offset >= end) return;
  const std::uint64_t len = std::min<std::uint64_t>(kUnitDumpSize, end - offset);
  quorin_log_hexdump(fp->log, level, fp->frame_buf.get() + offset, len);
}

// Forgets the frame in progress so that its units and a flush are refused
// until the next frame sizes the buffers successfully.
void drop_frame(QuorinFrameProcessor* fp) {
  fp->units_source_expected = 0;
  fp->units_fec_expected = 0;
  fp->units_source_received = 0;
  fp->units_fec_received = 0;
}

// The number of erasures is expected minus received. If more slots are empty than that, the
// counters and slots disagree and decoding is not attempted.
bool fec_step(QuorinFrameProcessor* fp) {
  QUORIN_LOGI(fp->log, "Frame Processor received %u+%u / %u+%u units, attempting FEC", fp->units_source_received,
              fp->units_fec_received, fp->units_source_expected, fp->units_fec_expected);
  const std::uint32_t expected = fp->units_source_expected + fp->units_fec_expected;
  const std::uint32_t erasures_count = expected - (fp->units_source_received + fp->units_fec_received);
  std::vector<unsigned> erasures;
  try {
    erasures.reserve(erasures_count);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (std::uint32_t i = 0; i < expected; i++) {
    if (fp->unit_slots[i] != 0) continue;
    if (erasures.size() >= erasures_count) return false;
    erasures.push_back(i);
  }
  const QuorinError err =
      fec_decode(fp->frame_buf.get(), fp->buf_size_per_unit, fp->buf_stride_per_unit, fp->units_source_expected,
                 fp->units_fec_expected, erasures.data(), erasures.size());
  if (err != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(fp->log, "FEC failed");
    return false;
  }
  QUORIN_LOGI(fp->log, "FEC successful");
  // After decoding, each source unit's first two bytes give its padding, and its size becomes the
  // unit size minus that padding. For example, 1000 - 40 gives a slot of 960, of which flush
  // copies 958 bytes.
  for (std::uint32_t i = 0; i < fp->units_source_expected; i++) {
    const std::uint64_t offset = i * fp->buf_stride_per_unit;
    const std::uint16_t padding = read_be16(fp->frame_buf.get() + offset);
    if (padding < fp->buf_size_per_unit) {
      fp->unit_slots[i] = fp->buf_size_per_unit - padding;
    } else {
      QUORIN_LOGE(fp->log, "Padding in unit (%#x) is larger or equals to the whole unit size (%#llx)", padding,
                  static_cast<unsigned long long>(fp->buf_size_per_unit));
      dump_unit(fp, QUORIN_LOG_DEBUG, offset);
    }
  }
  return true;
}

}  // namespace

void QuorinAlignedFree::operator()(std::uint8_t* p) const {
  std::free(p);
}

void stream_stats_reset(QuorinStreamStats* stats) {
  stats->frames = 0;
  stats->bytes = 0;
}

void stream_stats_frame(QuorinStreamStats* stats, std::uint64_t bytes) {
  stats->frames++;
  stats->bytes += bytes;
}

std::uint64_t stream_stats_bitrate(const QuorinStreamStats* stats, std::uint64_t framerate) {
  if (stats->frames == 0) return 0;
  // Average bits per frame times frames per second: 50000 bytes over 10 frames at 60 fps gives
  // 50000 * 8 * 60 / 10 = 2400000.
  return stats->bytes * 8 * framerate / stats->frames;
}

QuorinError frame_processor_init(QuorinFrameProcessor* fp, const QuorinLog* log) {
  fp->log = log;
  fp->frame_buf.reset();
  fp->frame_buf_size = 0;
  fp->buf_size_per_unit = 0;
  fp->buf_stride_per_unit = 0;
  drop_frame(fp);
  fp->unit_slots.reset();
  fp->unit_slots_size = 0;
  fp->flushed = true;
  stream_stats_reset(&fp->stream_stats);
  return QUORIN_ERR_SUCCESS;
}

void frame_processor_fini(QuorinFrameProcessor* fp) {
  fp->frame_buf.reset();
  fp->frame_buf_size = 0;
  fp->unit_slots.reset();
  fp->unit_slots_size = 0;
}

// flushed is cleared before any size check, so a frame that fails sizing still accepts no copies
// only because drop_frame left its expected counts at zero.
QuorinError frame_processor_alloc_frame(QuorinFrameProcessor* fp, const QuorinTakionAVPacket* packet) {
  if (packet->units_in_frame_total < packet->units_in_frame_fec) {
    QUORIN_LOGE(fp->log, "Packet has units_in_frame_total < units_in_frame_fec");
    drop_frame(fp);
    return QUORIN_ERR_INVALID_DATA;
  }
  fp->flushed = false;
  const std::uint32_t source = packet->units_in_frame_total - packet->units_in_frame_fec;
  // A frame without FEC units still reserves one parity slot.
  const std::uint32_t fec = packet->units_in_frame_fec ? packet->units_in_frame_fec : 1;
  drop_frame(fp);

  std::uint64_t unit_size = packet->data_size;
  // A video source unit carries a big-endian size extension in its first two bytes. For example,
  // 1000 data bytes plus an extension of 5 give a unit size of 1005 and a stride of 1008.
  if (packet->is_video && packet->unit_index < source) {
    if (packet->data_size < 2) {
      QUORIN_LOGE(fp->log, "Packet too small to read buf size extension");
      return QUORIN_ERR_BUF_TOO_SMALL;
    }
    unit_size += read_be16(packet->data);
  }
  if (unit_size == 0) {
    QUORIN_LOGE(fp->log, "Frame Processor doesn't handle empty units");
    return QUORIN_ERR_BUF_TOO_SMALL;
  }
  const std::uint64_t stride = (unit_size + 15) / 16 * 16;

  const std::uint64_t slots = static_cast<std::uint64_t>(source) + fec;
  if (slots > kFrameProcessorUnitSlotsMax) {
    QUORIN_LOGE(fp->log, "Packet suggests more than %u unit slots", kFrameProcessorUnitSlotsMax);
    return QUORIN_ERR_INVALID_DATA;
  }
  // The slot array is reallocated only when the slot count changes, but it is zeroed for every
  // frame.
  if (slots != fp->unit_slots_size) {
    fp->unit_slots.reset(new (std::nothrow) std::uint64_t[slots]);
    fp->unit_slots_size = fp->unit_slots ? slots : 0;
    if (!fp->unit_slots) return QUORIN_ERR_MEMORY;
  }
  std::memset(fp->unit_slots.get(), 0, slots * sizeof(std::uint64_t));

  // slots is at least 1 because fec is at least 1, so the division cannot be by zero.
  if (stride > std::numeric_limits<std::uint64_t>::max() / slots) return QUORIN_ERR_OVERFLOW;
  const std::uint64_t buf_size = stride * slots;
  // The frame buffer only ever grows; a smaller frame reuses the larger buffer, which is zeroed up
  // to the new size plus the spare bytes.
  if (fp->frame_buf_size < buf_size) {
    fp->frame_buf.reset();
    fp->frame_buf_size = 0;
    // Sizes are multiples of 16, as aligned_alloc wants, and the SIMD region
    // arithmetic of the decoder likes aligned units.
    fp->frame_buf.reset(static_cast<std::uint8_t*>(std::aligned_alloc(16, buf_size + kFrameBufSpare)));
    if (!fp->frame_buf) return QUORIN_ERR_MEMORY;
    fp->frame_buf_size = buf_size;
  }
  std::memset(fp->frame_buf.get(), 0, buf_size + kFrameBufSpare);

  fp->buf_size_per_unit = unit_size;
  fp->buf_stride_per_unit = stride;
  fp->units_source_expected = source;
  fp->units_fec_expected = fec;
  return QUORIN_ERR_SUCCESS;
}

// Each unit lands at unit_index times the stride, and a nonzero slot marks it as received, which
// is how duplicates are caught.
QuorinError frame_processor_put_unit(QuorinFrameProcessor* fp, const QuorinTakionAVPacket* packet) {
  if (packet->unit_index >= packet->units_in_frame_total) {
    QUORIN_LOGE(fp->log, "Packet's unit index is outside frame unit count");
    return QUORIN_ERR_INVALID_DATA;
  }
  // A frame whose sizing failed expects no units at all.
  if (packet->unit_index >= fp->unit_slots_size ||
      packet->unit_index >= fp->units_source_expected + fp->units_fec_expected) {
    QUORIN_LOGE(fp->log, "Packet's unit index is too high");
    return QUORIN_ERR_INVALID_DATA;
  }
  if (packet->data_size == 0) {
    QUORIN_LOGW(fp->log, "Unit is empty");
    return QUORIN_ERR_INVALID_DATA;
  }
  if (packet->data_size > fp->buf_size_per_unit) {
    QUORIN_LOGW(fp->log, "Unit is bigger than pre-calculated size!");
    return QUORIN_ERR_INVALID_DATA;
  }
  std::uint64_t& slot = fp->unit_slots[packet->unit_index];
  if (slot != 0) {
    QUORIN_LOGW(fp->log, "Received duplicate unit");
    return QUORIN_ERR_INVALID_DATA;
  }
  slot = packet->data_size;
  if (!fp->flushed)
    std::memcpy(fp->frame_buf.get() + packet->unit_index * fp->buf_stride_per_unit, packet->data, packet->data_size);
  if (packet->unit_index < fp->units_source_expected)
    fp->units_source_received++;
  else
    fp->units_fec_received++;
  return QUORIN_ERR_SUCCESS;
}

// Decoding needs at least as many units of any kind as there are source units.
bool frame_processor_flush_possible(const QuorinFrameProcessor* fp) {
  return fp->units_source_received + fp->units_fec_received >= fp->units_source_expected;
}

QuorinFrameProcessorFlushResult frame_processor_flush(QuorinFrameProcessor* fp, std::uint8_t** frame,
                                                      std::size_t* frame_size) {
  // Refuses when no frame is sized, because drop_frame zeroed the counts, or when flushed is set.
  if (fp->units_source_expected == 0 || fp->flushed) return QUORIN_FRAME_PROCESSOR_FLUSH_RESULT_FAILED;

  QuorinFrameProcessorFlushResult result = QUORIN_FRAME_PROCESSOR_FLUSH_RESULT_SUCCESS;
  if (fp->units_source_received < fp->units_source_expected)
    result =
        fec_step(fp) ? QUORIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_SUCCESS : QUORIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_FAILED;

  std::uint8_t* buf = fp->frame_buf.get();
  std::uint64_t pos = 0;
  for (std::uint32_t i = 0; i < fp->units_source_expected; i++) {
    const std::uint64_t slot = fp->unit_slots[i];
    if (slot == 0) {
      QUORIN_LOGW(fp->log, "Missing unit %#llx", static_cast<unsigned long long>(i));
      continue;
    }
    // A stored size under 2 has no payload beyond its prefix and is skipped.
    if (slot < 2) {
      QUORIN_LOGE(fp->log, "Saved unit has size < 2");
      dump_unit(fp, QUORIN_LOG_VERBOSE, i * fp->buf_size_per_unit);
      continue;
    }
    // The write position never passes the read position, so moving within
    // the one buffer is safe.
    std::memmove(buf + pos, buf + i * fp->buf_stride_per_unit + 2, slot - 2);
    pos += slot - 2;
  }
  // The stats count the packed payload bytes, not the received unit sizes.
  stream_stats_frame(&fp->stream_stats, pos);
  *frame = buf;
  *frame_size = pos;
  return result;
}

// Units that were expected but not received are reported as lost for this frame.
void frame_processor_report_packet_stats(const QuorinFrameProcessor* fp, QuorinPacketStats* stats) {
  const std::uint64_t received = fp->units_source_received + fp->units_fec_received;
  const std::uint64_t expected = fp->units_source_expected + fp->units_fec_expected;
  packet_stats_push_generation(stats, received, expected - received);
}

// Treats the buffer as k data and m coding units spaced stride bytes apart and rebuilds the erased
// ones over unit_size bytes each, using word size 8.
QuorinError fec_decode(std::uint8_t* frame_buf, std::size_t unit_size, std::size_t stride, unsigned k, unsigned m,
                       const unsigned* erasures, std::size_t erasures_count) {
  if (stride < unit_size) return QUORIN_ERR_INVALID_DATA;
  // Word size 8 allows at most 256 units in total, and Jerasure takes sizes as int, so larger
  // inputs are refused with a memory error.
  if (k + m > 256 || unit_size > static_cast<std::size_t>(std::numeric_limits<int>::max())) return QUORIN_ERR_MEMORY;

  // The field tables are built lazily by the decoder and are not guarded
  // there; build them once before any thread decodes.
  static std::once_flag field_once;
  std::call_once(field_once, [] { galois_init_default_field(8); });

  std::unique_ptr<int, decltype(&std::free)> matrix(
      cauchy_original_coding_matrix(static_cast<int>(k), static_cast<int>(m), 8), &std::free);
  if (!matrix) return QUORIN_ERR_MEMORY;

  std::vector<int> erasure_list;
  std::vector<char*> data_ptrs;
  std::vector<char*> coding_ptrs;
  try {
    data_ptrs.resize(k);
    coding_ptrs.resize(m);
    erasure_list.reserve(erasures_count + 1);
    for (std::size_t i = 0; i < erasures_count; i++) erasure_list.push_back(static_cast<int>(erasures[i]));
    // Jerasure reads the erasure list up to a -1 terminator.
    erasure_list.push_back(-1);
  } catch (const std::bad_alloc&) {
    return QUORIN_ERR_MEMORY;
  }
  for (unsigned i = 0; i < k; i++) data_ptrs[i] = reinterpret_cast<char*>(frame_buf + i * stride);
  for (unsigned j = 0; j < m; j++) coding_ptrs[j] = reinterpret_cast<char*>(frame_buf + (k + j) * stride);

  const int res =
      jerasure_matrix_decode(static_cast<int>(k), static_cast<int>(m), 8, matrix.get(), 0, erasure_list.data(),
                             data_ptrs.data(), coding_ptrs.data(), static_cast<int>(unit_size));
  return res < 0 ? QUORIN_ERR_FEC_FAILED : QUORIN_ERR_SUCCESS;
}

}  // namespace quorin
