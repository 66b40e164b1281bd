/*
 * Rebuilds the audio and haptics frame streams from Takion AV packets. Each packet carries source
 * units for new frames and FEC units that repeat earlier ones; audio_receiver_av_packet splits
 * them and hands each unit to audio_frame or haptics_frame. Audio frames wait in eight slots keyed
 * by a 16-bit wrapping index until three are buffered, then are delivered in order, with a null
 * frame for each one given up. Haptics frames pass straight on when newer than the last. The mutex
 * guards slots and indexes, and sinks always run with it released.
 */
#include "audio_receiver.h"

#include <cstring>
#include <new>

#include "packet_stats.h"
#include "serial16.h"
#include "takion.h"

namespace quorin {

namespace {

constexpr std::uint8_t kAudioCodecOpus = 5;
constexpr std::size_t kPrimeFrames = 3;

// Big-endian read; put_be32 below is its inverse.
std::uint32_t be32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Only a used slot lowers slots_count, so freeing an empty slot again leaves the count intact.
void free_slot(QuorinAudioReceiver* ar, QuorinAudioReceiverSlot& slot) {
  if (slot.used) ar->slots_count--;
  slot.used = false;
  slot.data.reset();
  slot.size = 0;
}

QuorinAudioReceiverSlot* find_slot(QuorinAudioReceiver* ar, std::uint16_t index) {
  for (auto& s : ar->slots)
    if (s.used && s.frame_index == index) return &s;
  return nullptr;
}

// The oldest and newest buffered indexes; false when nothing is buffered.
bool buffered_range(const QuorinAudioReceiver* ar, std::uint16_t* oldest, std::uint16_t* newest) {
  bool any = false;
  for (const auto& s : ar->slots) {
    if (!s.used) continue;
    if (!any || serial16_older(s.frame_index, *oldest)) *oldest = s.frame_index;
    if (!any || serial16_newer(s.frame_index, *newest)) *newest = s.frame_index;
    any = true;
  }
  return any;
}

// When all slots are full, the newest buffered frame is evicted only for an older one, keeping the
// earliest frames for in-order playback. With 20 to 27 buffered, 19 replaces 27 and 28 is dropped.
// A failed allocation drops the frame.
void insert_frame(QuorinAudioReceiver* ar, std::uint16_t index, const std::uint8_t* buf, std::size_t size) {
  if (find_slot(ar, index)) return;  // a repeated copy
  QuorinAudioReceiverSlot* target = nullptr;
  for (auto& s : ar->slots) {
    if (!s.used) {
      target = &s;
      break;
    }
  }
  if (!target) {
    QuorinAudioReceiverSlot* newest = &ar->slots[0];
    for (auto& s : ar->slots)
      if (serial16_newer(s.frame_index, newest->frame_index)) newest = &s;
    if (!serial16_older(index, newest->frame_index)) return;
    free_slot(ar, *newest);
    target = newest;
  }
  target->data.reset(new (std::nothrow) std::uint8_t[size]);
  if (!target->data) return;
  std::memcpy(target->data.get(), buf, size);
  target->size = size;
  target->frame_index = index;
  target->used = true;
  ar->slots_count++;
}

void audio_frame(QuorinAudioReceiver* ar, std::uint16_t index, const std::uint8_t* buf, std::size_t size) {
  const QuorinAudioSink* sink = ar->audio_sink;
  std::unique_lock lock(ar->mutex);
  // Once playing, a frame older than the next one due arrives too late to use.
  if (ar->playing && serial16_older(index, ar->frame_index_next)) return;
  insert_frame(ar, index, buf, size);

  // Priming: nothing plays until three frames are buffered, then playback starts at the oldest of
  // them.
  if (!ar->primed) {
    if (ar->slots_count < kPrimeFrames) return;
    std::uint16_t oldest = 0, newest = 0;
    buffered_range(ar, &oldest, &newest);
    ar->frame_index_next = oldest;
    ar->playing = ar->primed = true;
  }

  while (ar->playing) {
    if (QuorinAudioReceiverSlot* slot = find_slot(ar, ar->frame_index_next)) {
      // The buffer is moved out before the slot is freed, so it stays alive through the callback
      // made without the lock.
      std::unique_ptr<std::uint8_t[]> data = std::move(slot->data);
      const std::size_t data_size = slot->size;
      free_slot(ar, *slot);
      ar->frame_index_prev = ar->frame_index_next++;
      // Other packets may change the slots while unlocked, so the loop searches again after
      // relocking.
      lock.unlock();
      if (sink && sink->frame_cb) sink->frame_cb(data.get(), data_size, sink->user);
      lock.lock();
      continue;
    }
    // The next frame is missing; an empty buffer, or one with nothing newer than it, ends the loop
    // until more frames arrive.
    std::uint16_t oldest = 0, newest = 0;
    if (!buffered_range(ar, &oldest, &newest)) break;
    if (!serial16_newer(oldest, ar->frame_index_next)) break;
    if (ar->slots_count >= kPrimeFrames &&
        !serial16_newer(newest, static_cast<std::uint16_t>(ar->frame_index_next + 2)))
      break;
    // Give the frame up: the decoder conceals it.
    ar->frame_index_prev = ar->frame_index_next++;
    lock.unlock();
    if (sink && sink->frame_cb) sink->frame_cb(nullptr, 0, sink->user);
    lock.lock();
  }
}

void haptics_frame(QuorinAudioReceiver* ar, std::uint16_t index, const std::uint8_t* buf, std::size_t size) {
  {
    std::lock_guard lock(ar->mutex);
    // Repeats and stale copies are dropped: with prev at 5, index 5 or 4 is ignored and 6 passes.
    if (!serial16_newer(index, ar->frame_index_prev)) return;
    ar->frame_index_prev = index;
  }
  const QuorinAudioSink* sink = ar->haptics_sink;
  if (sink && sink->frame_cb) sink->frame_cb(buf, size, sink->user);
}

void reset_locked(QuorinAudioReceiver* ar) {
  ar->frame_index_prev = 0;
  ar->frame_index_next = 0;
  ar->playing = false;
  ar->primed = false;
  // Startup mode returns so FEC copies from before the new stream's first frame are skipped again.
  ar->frame_index_startup = true;
  for (auto& s : ar->slots) free_slot(ar, s);
  ar->slots_count = 0;
}

}  // namespace

QuorinError audio_receiver_init_sinks(QuorinAudioReceiver* ar, const QuorinLog* log, const QuorinAudioSink* audio_sink,
                                      const QuorinAudioSink* haptics_sink, QuorinPacketStats* stats) {
  ar->log = log;
  ar->audio_sink = audio_sink;
  ar->haptics_sink = haptics_sink;
  ar->packet_stats = stats;
  std::lock_guard lock(ar->mutex);
  reset_locked(ar);
  return QUORIN_ERR_SUCCESS;
}

void audio_receiver_fini(QuorinAudioReceiver* ar) {
  std::lock_guard lock(ar->mutex);
  for (auto& s : ar->slots) free_slot(ar, s);
}

// A new header restarts priming and ordering; the sink hears of it after the lock is released.
void audio_receiver_stream_info(QuorinAudioReceiver* ar, const QuorinAudioHeader& header) {
  {
    std::lock_guard lock(ar->mutex);
    QUORIN_LOGI(ar->log, "Audio Header:");
    QUORIN_LOGI(ar->log, "  channels = %d", header.channels);
    QUORIN_LOGI(ar->log, "  bits = %d", header.bits);
    QUORIN_LOGI(ar->log, "  rate = %u", header.rate);
    QUORIN_LOGI(ar->log, "  frame size = %u", header.frame_size);
    QUORIN_LOGI(ar->log, "  unknown = %u", header.unknown);
    reset_locked(ar);
  }
  const QuorinAudioSink* sink = ar->audio_sink;
  if (sink && sink->header_cb) sink->header_cb(&header, sink->user);
}

void audio_receiver_av_packet(QuorinAudioReceiver* ar, const QuorinTakionAVPacket* packet) {
  if (packet->codec != kAudioCodecOpus) {
    QUORIN_LOGE(ar->log, "Received Audio Packet with unknown Codec");
    return;
  }
  if (packet->data_size == 0) {
    QUORIN_LOGE(ar->log, "Audio AV Packet is empty");
    return;
  }
  // The field packs the source count in bits 0-3, the FEC count in bits 4-7 and the unit size in
  // bits 8-15. For 0x5012: 2 source, 1 FEC, 80-byte units, so the total must be 3 and the data 240
  // bytes.
  const std::uint32_t source_units = packet->units_in_frame_fec & 0xf;
  const std::uint32_t fec_units = (packet->units_in_frame_fec >> 4) & 0xf;
  const std::uint64_t unit_size = (packet->units_in_frame_fec >> 8) & 0xff;
  if (source_units + fec_units != packet->units_in_frame_total) {
    QUORIN_LOGE(ar->log, "Source Units + FEC Units != Total Units in Audio AV Packet");
    return;
  }
  const std::uint64_t expected = unit_size * packet->units_in_frame_total;
  if (packet->data_size != expected) {
    QUORIN_LOGE(ar->log, "Audio AV Packet size mismatch %#llx vs %#llx",
                static_cast<unsigned long long>(packet->data_size), static_cast<unsigned long long>(expected));
    return;
  }

  bool startup;
  {
    std::lock_guard lock(ar->mutex);
    // Past index 32768 the stream is clearly beyond its start; startup stays off until the next
    // reset.
    if (packet->frame_index > 32768) ar->frame_index_startup = false;
    startup = ar->frame_index_startup;
  }

  for (std::uint32_t i = 0; i < packet->units_in_frame_total; i++) {
    std::uint16_t index;
    if (i < source_units) {
      index = static_cast<std::uint16_t>(packet->frame_index + i);
    } else {
      const std::uint32_t j = i - source_units;
      // Copies that would name a frame before the stream's first.
      if (startup && packet->frame_index + j < fec_units + 1) continue;
      // FEC unit j repeats frame frame_index - fec_units + j: frame 10 with 2 FEC units carries 8
      // and 9.
      index = static_cast<std::uint16_t>(packet->frame_index - fec_units + j);
    }
    const std::uint8_t* unit = packet->data + i * unit_size;
    if (packet->is_haptics)
      haptics_frame(ar, index, unit, unit_size);
    else
      audio_frame(ar, index, unit, unit_size);
  }

  // Statistics count each packet once, by its first frame index.
  if (ar->packet_stats) packet_stats_push_seq(ar->packet_stats, packet->frame_index);
}

// Layout: channels, bits, then rate, frame size and the last field as big-endian 32-bit values at
// offsets 2, 6 and 10.
void audio_header_write(const QuorinAudioHeader& header, std::uint8_t out[kAudioHeaderSize]) {
  out[0] = header.channels;
  out[1] = header.bits;
  put_be32(out + 2, header.rate);
  put_be32(out + 6, header.frame_size);
  put_be32(out + 10, header.unknown);
}

QuorinAudioHeader audio_header_read(const std::uint8_t in[kAudioHeaderSize]) {
  QuorinAudioHeader h;
  h.channels = in[0];
  h.bits = in[1];
  h.rate = be32(in + 2);
  h.frame_size = be32(in + 6);
  h.unknown = be32(in + 10);
  return h;
}

}  // namespace quorin
