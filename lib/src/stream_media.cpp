// The media side of a stream connection: it owns the receivers, the packet
// statistics they feed, the feedback sender and congestion control.
#include "stream_media.h"

#include <algorithm>
#include <memory>

#include "audio_receiver.h"
#include "congestion_control.h"
#include "feedback_sender.h"
#include "packet_stats.h"
#include "session_internal.h"
#include "takion.h"
#include "video_receiver.h"

namespace quorin {

namespace {

// Bytes cut from the end of each resolution's video header before it goes to the video receiver.
// StreamResolutionInfo carries the header with 64 zero bytes of padding appended.
constexpr std::size_t kVideoHeaderPadding = 64;

}  // namespace

// Owns every media component of one stream. The two flags record which threaded components
// started, so the stop functions and stream_media_destroy stop only those.
struct StreamMedia {
  QuorinSession* session = nullptr;
  QuorinPacketStats packet_stats;
  QuorinAudioReceiver audio_receiver;
  QuorinAudioReceiver haptics_receiver;
  QuorinVideoReceiver video_receiver;
  QuorinFeedbackSender feedback_sender;
  QuorinCongestionControl congestion_control;
  bool congestion_running = false;
  bool feedback_running = false;
};

// Initializes the packet statistics, then the audio, haptics and video receivers in that order. A
// failure finalizes the receivers already initialized, in reverse order, and the unique_ptr frees
// the object, so *out is written only on success.
QuorinError stream_media_create(StreamMedia** out, QuorinSession* session) {
  auto media = std::make_unique<StreamMedia>();
  media->session = session;
  packet_stats_init(&media->packet_stats);
  if (audio_receiver_init(&media->audio_receiver, session, &media->packet_stats) != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(session->log, "StreamConnection failed to initialize Audio Receiver");
    return QUORIN_ERR_UNKNOWN;
  }
  // Unlike the audio and video receivers, the haptics receiver is given no packet statistics.
  if (audio_receiver_init(&media->haptics_receiver, session, nullptr) != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(session->log, "StreamConnection failed to initialize Haptics Receiver");
    audio_receiver_fini(&media->audio_receiver);
    return QUORIN_ERR_UNKNOWN;
  }
  if (video_receiver_init(&media->video_receiver, session, &media->packet_stats) != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(session->log, "StreamConnection failed to initialize Video Receiver");
    audio_receiver_fini(&media->haptics_receiver);
    audio_receiver_fini(&media->audio_receiver);
    return QUORIN_ERR_UNKNOWN;
  }
  *out = media.release();
  return QUORIN_ERR_SUCCESS;
}

// Accepts null. Stops the feedback sender and congestion control before finalizing the receivers
// in reverse order of creation. The unique_ptr frees the object when the function returns, after
// all finalization.
void stream_media_destroy(StreamMedia* media) {
  if (!media) return;
  std::unique_ptr<StreamMedia> owned(media);
  if (media->feedback_running) feedback_sender_stop(&media->feedback_sender);
  if (media->congestion_running) congestion_control_stop(&media->congestion_control);
  video_receiver_fini(&media->video_receiver);
  audio_receiver_fini(&media->haptics_receiver);
  audio_receiver_fini(&media->audio_receiver);
}

QuorinError stream_media_start_congestion(StreamMedia* media, QuorinTakion* takion, double reported_loss_max) {
  const QuorinError err = congestion_control_start(&media->congestion_control, takion, &media->packet_stats,
                                                   reported_loss_max, media->session->log);
  // The flag follows the result, so a failed start leaves nothing for stream_media_stop_congestion
  // or destroy to stop.
  media->congestion_running = err == QUORIN_ERR_SUCCESS;
  return err;
}

void stream_media_stop_congestion(StreamMedia* media) {
  // Does nothing unless congestion control is running, so repeated calls are harmless.
  if (!media->congestion_running) return;
  congestion_control_stop(&media->congestion_control);
  media->congestion_running = false;
}

// Hands the audio header to the audio receiver, then turns each resolution into a video receiver
// profile, keeping the console's order.
void stream_media_stream_info(StreamMedia* media, const QuorinAudioHeader& audio,
                              const std::vector<StreamResolutionInfo>& resolutions) {
  audio_receiver_stream_info(&media->audio_receiver, audio);
  std::vector<QuorinVideoReceiverProfile> profiles;
  for (const auto& r : resolutions) {
    QuorinVideoReceiverProfile p;
    p.width = r.width;
    p.height = r.height;
    // The receiver hands the header on as the console sent it, without the
    // decoder padding.
    const std::size_t size = r.video_header.size() >= kVideoHeaderPadding ? r.video_header.size() - kVideoHeaderPadding
                                                                          : r.video_header.size();
    // Example: a 100-byte padded header gives size 36, and the first 36 bytes are kept. A header
    // shorter than 64 bytes is kept whole.
    p.header.assign(r.video_header.begin(), r.video_header.begin() + static_cast<std::ptrdiff_t>(size));
    profiles.push_back(std::move(p));
  }
  // The profiles are passed as pointer and count into the local vector, which lives only until
  // this function returns.
  video_receiver_stream_info(&media->video_receiver, profiles.data(), profiles.size());
}

void stream_media_packet_stats(StreamMedia* media, std::uint64_t* received, std::uint64_t* lost) {
  // Passing false leaves the counters unreset, so reading them here does not disturb what
  // congestion control later reads and resets.
  packet_stats_get(&media->packet_stats, false, received, lost);
}

void stream_media_av_packet(StreamMedia* media, const QuorinTakionAVPacket* packet) {
  // Checks is_video first, then is_haptics. Anything else goes to the audio receiver.
  if (packet->is_video)
    video_receiver_av_packet(&media->video_receiver, packet);
  else if (packet->is_haptics)
    audio_receiver_av_packet(&media->haptics_receiver, packet);
  else
    audio_receiver_av_packet(&media->audio_receiver, packet);
}

QuorinError stream_media_start_feedback(StreamMedia* media, QuorinTakion* takion, const ControllerState& state) {
  const QuorinError err = feedback_sender_start(&media->feedback_sender, media->session->log, takion);
  if (err != QUORIN_ERR_SUCCESS) return err;
  // Set only after a successful start, so a failed start leaves nothing to stop. The initial
  // controller state is handed over right after.
  media->feedback_running = true;
  feedback_sender_set_controller_state(&media->feedback_sender, state);
  return QUORIN_ERR_SUCCESS;
}

void stream_media_stop_feedback(StreamMedia* media) {
  if (!media->feedback_running) return;
  feedback_sender_stop(&media->feedback_sender);
  media->feedback_running = false;
}

void stream_media_set_controller_state(StreamMedia* media, const ControllerState& state) {
  // The state is dropped while the feedback sender is not running.
  if (media->feedback_running) feedback_sender_set_controller_state(&media->feedback_sender, state);
}

void stream_media_set_video_waiting_for_idr(StreamMedia* media, bool waiting) {
  video_receiver_set_waiting_for_idr(&media->video_receiver, waiting);
}

double stream_media_measured_bitrate(StreamMedia* media) {
  // A negative max_fps is clamped to 0 before the unsigned conversion. The receiver's count is
  // divided by 1,000,000, so 15,000,000 becomes 15.0 Mbit/s.
  const auto fps = static_cast<std::uint64_t>(std::max(0, media->session->params.video_profile.max_fps));
  return static_cast<double>(video_receiver_take_measured_bitrate(&media->video_receiver, fps)) / 1000000.0;
}

}  // namespace quorin
