// Until the receivers exist, the media side counts what it is handed so that
// the stream runs end to end.
#include "stream_media.h"

#include <atomic>

#include "takion.h"

namespace quorin {

struct StreamMedia {
  std::atomic<std::uint64_t> av_packets{0};
};

QuorinError stream_media_create(StreamMedia** media, QuorinSession*) {
  *media = new StreamMedia();
  return QUORIN_ERR_SUCCESS;
}
void stream_media_destroy(StreamMedia* media) {
  delete media;
}
QuorinError stream_media_start_congestion(StreamMedia*, QuorinTakion*, double) {
  return QUORIN_ERR_SUCCESS;
}
void stream_media_stop_congestion(StreamMedia*) {}
void stream_media_stream_info(StreamMedia*, const QuorinAudioHeader&, const std::vector<StreamResolutionInfo>&) {}
void stream_media_av_packet(StreamMedia* media, const QuorinTakionAVPacket*) {
  ++media->av_packets;
}
QuorinError stream_media_start_feedback(StreamMedia*, QuorinTakion*, const ControllerState&) {
  return QUORIN_ERR_SUCCESS;
}
void stream_media_stop_feedback(StreamMedia*) {}
void stream_media_set_controller_state(StreamMedia*, const ControllerState&) {}
double stream_media_measured_bitrate(StreamMedia*) {
  return 0;
}

}  // namespace quorin
