// The audio receiver: puts audio frames from audio AV packets back in order,
// skips repeated copies, fills gaps with lost-frame markers and feeds the audio
// sink. A second instance is the haptics receiver, which passes each new
// haptics frame on undecoded.
//
// Packets arrive on the Takion receive thread; the sinks are called without
// the receiver's mutex held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "quorin/error.h"
#include "quorin/log.h"
#include "quorin/media_types.h"

namespace quorin {

struct QuorinSession;
struct QuorinTakionAVPacket;
struct QuorinPacketStats;

inline constexpr std::size_t kAudioReceiverSlots = 8;

struct QuorinAudioReceiverSlot {
  bool used = false;
  std::uint16_t frame_index = 0;
  std::unique_ptr<std::uint8_t[]> data;
  std::uint64_t size = 0;
};

struct QuorinAudioReceiver {
  QuorinSession* session = nullptr;
  const QuorinLog* log = nullptr;
  // Read at each frame, so the session may fill its sinks after creation.
  const QuorinAudioSink* audio_sink = nullptr;
  const QuorinAudioSink* haptics_sink = nullptr;
  std::mutex mutex;
  std::uint16_t frame_index_prev = 0;
  std::uint16_t frame_index_next = 0;
  bool playing = false;
  bool primed = false;
  bool frame_index_startup = true;
  QuorinPacketStats* packet_stats = nullptr;
  QuorinAudioReceiverSlot slots[kAudioReceiverSlots];
  std::uint64_t slots_count = 0;
};

// From the session: its log, audio sink and haptics sink. `stats` may be null
// (the haptics receiver).
QuorinError audio_receiver_init(QuorinAudioReceiver* ar, QuorinSession* session, QuorinPacketStats* stats);
QuorinError audio_receiver_init_sinks(QuorinAudioReceiver* ar, const QuorinLog* log, const QuorinAudioSink* audio_sink,
                                      const QuorinAudioSink* haptics_sink, QuorinPacketStats* stats);
void audio_receiver_fini(QuorinAudioReceiver* ar);
void audio_receiver_stream_info(QuorinAudioReceiver* ar, const QuorinAudioHeader& header);
void audio_receiver_av_packet(QuorinAudioReceiver* ar, const QuorinTakionAVPacket* packet);

// The 14-byte wire form of an audio header (big-endian fields).
void audio_header_write(const QuorinAudioHeader& header, std::uint8_t out[kAudioHeaderSize]);
QuorinAudioHeader audio_header_read(const std::uint8_t in[kAudioHeaderSize]);

}  // namespace quorin
