/*
 * Assembles video frames from Takion AV packets and hands each finished frame to the sample
 * callback. video_receiver_av_packet drops packets of older frames and, when the adaptive stream
 * index changes, first sends the new profile's header. When a newer frame begins it flushes the
 * previous frame, then feeds each unit to the frame processor. flush_frame drops P-frames while an
 * IDR is awaited and retargets or drops frames whose reference is missing. It counts lost frames
 * and reports corrupt ranges. frame_index_prev marks the last frame flushed, whatever the outcome,
 * and frame_index_prev_complete the last one that passed every check.
 */
#include "video_receiver.h"

#include <algorithm>

#include "input_record.h"
#include "packet_stats.h"
#include "serial16.h"
#include "takion.h"

namespace quorin {

namespace {

constexpr std::int32_t kNoReference = -1;

// A whole frame or parameter-set header for the bitstream fuzz target's
// seeds, behind its codec byte and a zero reference byte.
void record_frame(const QuorinVideoReceiver* vr, const std::uint8_t* buf, std::size_t size) {
  if (!input_recording()) return;
  const std::uint8_t prefix[2] = {
      vr->bitstream.codec == QUORIN_BITSTREAM_CODEC_H265 ? std::uint8_t{1} : std::uint8_t{0}, 0};
  record_input("video_frame", {buf, size}, prefix);
}

bool has_reference(const QuorinVideoReceiver* vr, std::int32_t frame) {
  return std::find(std::begin(vr->reference_frames), std::end(vr->reference_frames), frame) !=
         std::end(vr->reference_frames);
}

// Newest in slot 0 once full; filled from slot 15 downwards until then.
void add_reference(QuorinVideoReceiver* vr, std::int32_t frame) {
  std::int32_t* refs = vr->reference_frames;
  // Slot 0 is filled last, so a used slot 0 means all 16 are full. Then each entry moves one slot
  // toward 15 and the entry in slot 15 is dropped.
  if (refs[0] != kNoReference) {
    std::move_backward(refs, refs + 15, refs + 16);
    refs[0] = frame;
    return;
  }
  for (int i = 15; i >= 0; i--) {
    if (refs[i] == kNoReference) {
      refs[i] = frame;
      return;
    }
  }
}

void report_corrupt(QuorinVideoReceiver* vr, std::uint16_t start, std::uint16_t end) {
  // With no callback nothing is reported; a failing callback is only logged.
  if (!vr->out.report_corrupt_frames) return;
  if (vr->out.report_corrupt_frames(vr->out.user, start, end) != QUORIN_ERR_SUCCESS)
    QUORIN_LOGW(vr->log, "Error sending corrupt frame.");
}

void add_frames_lost(QuorinVideoReceiver* vr, std::int32_t count) {
  std::lock_guard lock(vr->stats_mutex);
  vr->frames_lost += count;
}

void handle_fec_failure(QuorinVideoReceiver* vr, std::uint16_t frame) {
  // The corrupt range runs from the frame after the last complete one through this frame. With the
  // last complete frame at 10 and this frame at 13, it reports 11 to 13 and adds 3 lost frames.
  const auto next = static_cast<std::uint16_t>(vr->frame_index_prev_complete + 1);
  report_corrupt(vr, next, frame);

  if (vr->out.idr_on_fec_failure) {
    bool idr_pending;
    // No second IDR is requested while one is pending, and a missing request_idr counts as a
    // failed request. fec_failure learns whether an IDR is pending.
    if (video_receiver_waiting_for_idr(vr)) {
      QUORIN_LOGW(vr->log, "Video FEC failure, already waiting for requested IDR");
      idr_pending = true;
    } else {
      const QuorinError err = vr->out.request_idr ? vr->out.request_idr(vr->out.user) : QUORIN_ERR_UNINITIALIZED;
      if (err != QUORIN_ERR_SUCCESS) {
        QUORIN_LOGW(vr->log, "FEC failed and IDR request could not be sent: %s", quorin_error_string(err));
        idr_pending = false;
      } else {
        video_receiver_set_waiting_for_idr(vr, true);
        QUORIN_LOGI(vr->log, "FEC failed, waiting for IDR frame");
        idr_pending = true;
      }
    }
    if (vr->out.fec_failure) vr->out.fec_failure(vr->out.user, frame, idr_pending);
  }

  add_frames_lost(vr, static_cast<std::uint16_t>(frame - next) + 1);
}

// Returns false when the frame's reference is missing and it cannot be
// retargeted; *recovered tells whether it was.
bool check_reference(QuorinVideoReceiver* vr, std::uint16_t frame, std::uint8_t* buf, std::size_t size,
                     const QuorinBitstreamSlice& slice, bool* recovered) {
  // Only P slices that name a reference are checked; 0xff names none.
  if (slice.slice_type != QUORIN_BITSTREAM_SLICE_P || slice.reference_frame == 0xff) return true;
  // A reference_frame of r points r + 1 frames back, so frame 100 with r 0 needs frame 99.
  const auto ref = static_cast<std::uint16_t>(frame - slice.reference_frame - 1);
  if (has_reference(vr, ref)) return true;
  // Retargets to the nearest older frame still held: with 99 missing and 98 held, index 1 is
  // written into the slice. Only the first held candidate is tried.
  for (std::uint32_t i = slice.reference_frame + 1; i < 16; i++) {
    const auto candidate = static_cast<std::uint16_t>(frame - i - 1);
    if (!has_reference(vr, candidate)) continue;
    if (bitstream_slice_set_reference_frame(&vr->bitstream, buf, size, i)) {
      QUORIN_LOGW(vr->log, "Missing reference frame %d for decoding frame %d -> changed to %d", ref, frame, candidate);
      *recovered = true;
      return true;
    }
    break;
  }
  // A frame whose reference cannot be fixed is dropped and counted lost.
  add_frames_lost(vr, 1);
  QUORIN_LOGW(vr->log, "Missing reference frame %d for decoding frame %d", ref, frame);
  return false;
}

bool flush_frame(QuorinVideoReceiver* vr) {
  const auto frame = static_cast<std::uint16_t>(vr->frame_index_cur);
  std::uint8_t* buf = nullptr;
  std::size_t size = 0;
  const QuorinFrameProcessorFlushResult res = frame_processor_flush(&vr->frame_processor, &buf, &size);
  // frame_index_prev is left unchanged, so a later packet of this frame can try the flush again.
  if (res == QUORIN_FRAME_PROCESSOR_FLUSH_RESULT_FAILED) {
    QUORIN_LOGW(vr->log, "Failed to complete frame %d", frame);
    return false;
  }
  if (res == QUORIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_FAILED) {
    handle_fec_failure(vr, frame);
    vr->frame_index_prev = frame;
    QUORIN_LOGW(vr->log, "Failed to complete frame %d", frame);
    return false;
  }

  bool recovered = false;
  QuorinBitstreamSlice slice;
  // When the slice cannot be parsed, the IDR and reference checks are skipped and the frame goes
  // on.
  if (bitstream_slice(&vr->bitstream, buf, size, &slice)) {
    if (video_receiver_waiting_for_idr(vr)) {
      if (slice.slice_type != QUORIN_BITSTREAM_SLICE_I) {
        QUORIN_LOGV(vr->log, "Skipping P-frame %d while waiting for IDR", frame);
        // Skipped frames count as flushed but do not move frame_index_prev_complete.
        vr->frame_index_prev = frame;
        return true;
      }
      video_receiver_set_waiting_for_idr(vr, false);
      QUORIN_LOGI(vr->log, "Received IDR frame, resuming decode");
    }
    if (!check_reference(vr, frame, buf, size, slice, &recovered)) {
      vr->frame_index_prev = frame;
      return true;
    }
  }

  record_frame(vr, buf, size);
  if (vr->out.sample_cb) {
    // The count handed over covers losses since the previous callback and restarts at zero whether
    // or not the frame is accepted.
    std::int32_t frames_lost;
    {
      std::lock_guard lock(vr->stats_mutex);
      frames_lost = vr->frames_lost;
    }
    const bool accepted = vr->out.sample_cb(buf, size, frames_lost, recovered, vr->out.sample_user);
    {
      std::lock_guard lock(vr->stats_mutex);
      vr->frames_lost = 0;
    }
    // A rejected frame becomes neither a reference nor the last complete frame.
    if (!accepted) {
      QUORIN_LOGW(vr->log, "Video callback did not process frame successfully.");
      vr->frame_index_prev = frame;
      return true;
    }
    add_reference(vr, frame);
    QUORIN_LOGV(vr->log, "Added reference %c frame %d", slice.slice_type == QUORIN_BITSTREAM_SLICE_I ? 'I' : 'P',
                frame);
  }
  vr->frame_index_prev = vr->frame_index_prev_complete = frame;
  return true;
}

}  // namespace

QuorinError video_receiver_init_outputs(QuorinVideoReceiver* vr, const QuorinLog* log, QuorinBitstreamCodec codec,
                                        const QuorinVideoReceiverOutputs& out, QuorinPacketStats* stats) {
  vr->log = log;
  vr->out = out;
  for (auto& p : vr->profiles) p = QuorinVideoReceiverProfile{};
  vr->profiles_count = 0;
  // -1 marks no profile and no frame yet; frame_index_prev_complete 0 makes 1 the first expected
  // frame.
  vr->profile_cur = -1;
  vr->frame_index_cur = -1;
  vr->frame_index_prev = -1;
  vr->frame_index_prev_complete = 0;
  frame_processor_init(&vr->frame_processor, log);
  vr->packet_stats = stats;
  vr->frames_lost = 0;
  std::fill(std::begin(vr->reference_frames), std::end(vr->reference_frames), kNoReference);
  bitstream_init(&vr->bitstream, log, codec);
  vr->waiting_for_idr = false;
  return QUORIN_ERR_SUCCESS;
}

void video_receiver_fini(QuorinVideoReceiver* vr) {
  for (auto& p : vr->profiles) p = QuorinVideoReceiverProfile{};
  vr->profiles_count = 0;
  frame_processor_fini(&vr->frame_processor);
}

void video_receiver_stream_info(QuorinVideoReceiver* vr, const QuorinVideoReceiverProfile* profiles,
                                std::size_t count) {
  // Profiles are set only once; later calls are logged and ignored, and count is capped at
  // kVideoProfilesMax.
  if (vr->profiles_count > 0) {
    QUORIN_LOGE(vr->log, "Video Receiver profiles already set");
    return;
  }
  count = std::min(count, kVideoProfilesMax);
  QUORIN_LOGI(vr->log, "Video Profiles:");
  for (std::size_t i = 0; i < count; i++) {
    vr->profiles[i] = profiles[i];
    QUORIN_LOGI(vr->log, "  %zu: %ux%u", i, profiles[i].width, profiles[i].height);
  }
  vr->profiles_count = count;
}

void video_receiver_av_packet(QuorinVideoReceiver* vr, const QuorinTakionAVPacket* packet) {
  const std::uint16_t frame = packet->frame_index;
  // Packets of a frame older than the current one, as serial16_older judges it, are dropped.
  if (vr->frame_index_cur >= 0 && serial16_older(frame, static_cast<std::uint16_t>(vr->frame_index_cur))) {
    QUORIN_LOGW(vr->log, "Video Receiver received old frame packet");
    return;
  }

  const std::uint32_t adaptive = packet->adaptive_stream_index;
  if (vr->profile_cur < 0 || static_cast<std::uint32_t>(vr->profile_cur) != adaptive) {
    // Until video_receiver_stream_info sets profiles, profiles_count is 0 and every packet is
    // dropped here.
    if (adaptive >= vr->profiles_count) {
      QUORIN_LOGE(vr->log, "Packet has invalid adaptive stream index %u >= %u", adaptive,
                  static_cast<unsigned>(vr->profiles_count));
      return;
    }
    vr->profile_cur = static_cast<std::int32_t>(adaptive);
    const QuorinVideoReceiverProfile& profile = vr->profiles[adaptive];
    QUORIN_LOGI(vr->log, "Switched to profile %d, resolution: %ux%u", vr->profile_cur, profile.width, profile.height);
    record_frame(vr, profile.header.data(), profile.header.size());
    // The profile header goes to the callback with zero lost frames, and its result is ignored. It
    // also goes into the bitstream parser for later slice parsing.
    if (vr->out.sample_cb)
      vr->out.sample_cb(profile.header.data(), profile.header.size(), 0, false, vr->out.sample_user);
    if (!bitstream_header(&vr->bitstream, profile.header.data(), profile.header.size()))
      QUORIN_LOGW(vr->log, "Failed to parse video header");
  }

  // A newer frame closes the current one: its stats are reported, and it is flushed unless that
  // already happened.
  if (vr->frame_index_cur < 0 || serial16_newer(frame, static_cast<std::uint16_t>(vr->frame_index_cur))) {
    if (vr->packet_stats && vr->frame_index_cur >= 0)
      frame_processor_report_packet_stats(&vr->frame_processor, vr->packet_stats);
    if (vr->frame_index_cur >= 0 && vr->frame_index_prev != vr->frame_index_cur && !flush_frame(vr))
      QUORIN_LOGW(vr->log, "Video receiver could not flush frame.");

    const auto next = static_cast<std::uint16_t>(vr->frame_index_prev_complete + 1);
    // Frames between the last complete one and this one were never delivered. With the last
    // complete frame at 10 and a new frame at 14, this reports 11 to 13.
    if (serial16_newer(frame, next) && !(frame == 1 && vr->frame_index_cur < 0)) {
      QUORIN_LOGW(vr->log, "Detected missing or corrupt frame(s) from %d to %d", next, frame);
      report_corrupt(vr, next, static_cast<std::uint16_t>(frame - 1));
    }

    vr->frame_index_cur = frame;
    if (frame_processor_alloc_frame(&vr->frame_processor, packet) != QUORIN_ERR_SUCCESS)
      QUORIN_LOGW(vr->log, "Video receiver could not allocate frame for packet.");
  }

  if (frame_processor_put_unit(&vr->frame_processor, packet) != QUORIN_ERR_SUCCESS)
    QUORIN_LOGW(vr->log, "Video receiver could not put unit.");

  // Once a frame is flushed, its later units are still put but trigger no flush.
  if (vr->frame_index_cur == vr->frame_index_prev) return;
  // Flushes as soon as the processor can, or at the last unit by index, without waiting for a
  // newer frame.
  if ((frame_processor_flush_possible(&vr->frame_processor) ||
       packet->unit_index == packet->units_in_frame_total - 1) &&
      !flush_frame(vr))
    QUORIN_LOGW(vr->log, "Video receiver could not flush frame.");
}

void video_receiver_set_waiting_for_idr(QuorinVideoReceiver* vr, bool waiting) {
  std::lock_guard lock(vr->idr_mutex);
  vr->waiting_for_idr = waiting;
}

bool video_receiver_waiting_for_idr(QuorinVideoReceiver* vr) {
  std::lock_guard lock(vr->idr_mutex);
  return vr->waiting_for_idr;
}

std::uint64_t video_receiver_take_measured_bitrate(QuorinVideoReceiver* vr, std::uint64_t framerate) {
  const std::uint64_t bitrate = stream_stats_bitrate(&vr->frame_processor.stream_stats, framerate);
  // Resetting after reading makes each call measure the interval since the previous one.
  stream_stats_reset(&vr->frame_processor.stream_stats);
  return bitrate;
}

}  // namespace quorin
