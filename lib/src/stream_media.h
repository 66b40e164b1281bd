// The media side of a stream connection: the audio, haptics and video
// receivers, the feedback sender and congestion control, behind one small
// interface so that the stream connection sees only what it hands over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "quorin/error.h"
#include "quorin/media_types.h"

namespace quorin {

struct QuorinSession;
struct QuorinTakion;
struct QuorinTakionAVPacket;
struct StreamMedia;

struct StreamResolutionInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> video_header;  // padded with 64 zero bytes
};

// Creates the receivers. Logs its own failure texts.
QuorinError stream_media_create(StreamMedia** media, QuorinSession* session);
void stream_media_destroy(StreamMedia* media);

QuorinError stream_media_start_congestion(StreamMedia* media, QuorinTakion* takion, double reported_loss_max);
void stream_media_stop_congestion(StreamMedia* media);

void stream_media_stream_info(StreamMedia* media, const QuorinAudioHeader& audio,
                              const std::vector<StreamResolutionInfo>& resolutions);
// A decrypted AV packet (Takion receive thread).
void stream_media_av_packet(StreamMedia* media, const QuorinTakionAVPacket* packet);

QuorinError stream_media_start_feedback(StreamMedia* media, QuorinTakion* takion, const ControllerState& state);
void stream_media_stop_feedback(StreamMedia* media);
void stream_media_set_controller_state(StreamMedia* media, const ControllerState& state);

// The session driver's IDR request after a video FEC failure is outstanding.
void stream_media_set_video_waiting_for_idr(StreamMedia* media, bool waiting);

// The video receiver's measured bit rate (Mbit/s) since the last call.
double stream_media_measured_bitrate(StreamMedia* media);

// The packet statistics as they stand, left for congestion control to reset.
void stream_media_packet_stats(StreamMedia* media, std::uint64_t* received, std::uint64_t* lost);

}  // namespace quorin
