// The video receiver: groups video AV packets into frames, drives the frame
// processor, reports lost frames to the console and asks for key frames, keeps
// the last 16 delivered frames and retargets (H.265) or drops predicted frames
// whose reference never arrived, and hands complete frames to the session's
// video sample callback.
//
// Packets and all callbacks run on the Takion receive thread;
// video_receiver_set_waiting_for_idr may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "bitstream.h"
#include "frame_processor.h"
#include "quorin/error.h"
#include "quorin/log.h"
#include "quorin/media_types.h"

namespace quorin {

struct QuorinSession;
struct QuorinTakionAVPacket;
struct QuorinPacketStats;

inline constexpr std::size_t kVideoProfilesMax = 8;

struct QuorinVideoReceiverProfile {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> header;  // the profile's parameter sets, as the console sent them
};

// Where the receiver's output goes. video_receiver_init fills it from the
// session (sample callback, stream connection reports, event 16);
// video_receiver_init_outputs lets a caller supply its own.
struct QuorinVideoReceiverOutputs {
  void* user = nullptr;
  QuorinVideoSampleCb sample_cb = nullptr;
  void* sample_user = nullptr;
  QuorinError (*report_corrupt_frames)(void* user, std::uint64_t start, std::uint64_t end) = nullptr;
  QuorinError (*request_idr)(void* user) = nullptr;
  // Session event 16: the frame that failed and whether an IDR request is outstanding.
  void (*fec_failure)(void* user, std::int32_t frame_index, bool idr_pending) = nullptr;
  bool idr_on_fec_failure = true;
};

struct QuorinVideoReceiver {
  QuorinSession* session = nullptr;
  const QuorinLog* log = nullptr;
  QuorinVideoReceiverOutputs out;
  QuorinVideoReceiverProfile profiles[kVideoProfilesMax];
  std::uint64_t profiles_count = 0;
  std::int32_t profile_cur = -1;
  std::int32_t frame_index_cur = -1;
  std::int32_t frame_index_prev = -1;
  std::int32_t frame_index_prev_complete = 0;
  QuorinFrameProcessor frame_processor;
  QuorinPacketStats* packet_stats = nullptr;
  std::int32_t frames_lost = 0;
  std::int32_t reference_frames[16];
  QuorinBitstream bitstream;
  std::mutex idr_mutex;
  bool waiting_for_idr = false;
  std::mutex stats_mutex;
};

// From the session: its log, codec, video sample callback, stream connection
// and event callback. `stats` may be null.
QuorinError video_receiver_init(QuorinVideoReceiver* vr, QuorinSession* session, QuorinPacketStats* stats);
QuorinError video_receiver_init_outputs(QuorinVideoReceiver* vr, const QuorinLog* log, QuorinBitstreamCodec codec,
                                        const QuorinVideoReceiverOutputs& out, QuorinPacketStats* stats);
void video_receiver_fini(QuorinVideoReceiver* vr);
// Called once with the stream information's resolutions (at most 8).
void video_receiver_stream_info(QuorinVideoReceiver* vr, const QuorinVideoReceiverProfile* profiles, std::size_t count);
void video_receiver_av_packet(QuorinVideoReceiver* vr, const QuorinTakionAVPacket* packet);
void video_receiver_set_waiting_for_idr(QuorinVideoReceiver* vr, bool waiting);
bool video_receiver_waiting_for_idr(QuorinVideoReceiver* vr);
// The bitrate (bit/s) of the frames assembled since the last call, at
// `framerate` frames per second; restarts the measurement. Receive thread only.
std::uint64_t video_receiver_take_measured_bitrate(QuorinVideoReceiver* vr, std::uint64_t framerate);

}  // namespace quorin
