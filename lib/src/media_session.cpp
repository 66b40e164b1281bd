// The receivers and the microphone encoder bound to a session: its log,
// codec, callbacks, sinks and stream connection.
#include "audio_receiver.h"
#include "opus_codec.h"
#include "session_internal.h"
#include "stream_connection.h"
#include "video_receiver.h"

namespace quorin {

namespace {

// These adapters receive the session as their user pointer and look up stream_connection at call
// time. While no connection exists they return QUORIN_ERR_UNINITIALIZED instead of forwarding.
QuorinError report_corrupt(void* user, std::uint64_t start, std::uint64_t end) {
  auto* session = static_cast<QuorinSession*>(user);
  if (!session->stream_connection) return QUORIN_ERR_UNINITIALIZED;
  return stream_connection_report_corrupt_frames(session->stream_connection, start, end);
}

QuorinError request_idr(void* user) {
  auto* session = static_cast<QuorinSession*>(user);
  if (!session->stream_connection) return QUORIN_ERR_UNINITIALIZED;
  return stream_connection_request_idr(session->stream_connection);
}

// Turns a frame the receiver could not recover into a VIDEO_FRAME_LOSS session event. idr_pending
// is reported as whether an IDR was requested.
void fec_failure(void* user, std::int32_t frame_index, bool idr_pending) {
  SessionEvent event;
  event.type = SESSION_EVENT_VIDEO_FRAME_LOSS;
  event.video_frame_loss.frame_index = static_cast<std::uint64_t>(frame_index);
  event.video_frame_loss.idr_requested = idr_pending;
  session_send_event(static_cast<QuorinSession*>(user), event);
}

// The connection call takes the PS5 flag as 1 or 0.
QuorinError send_mic_audio(void* user, std::uint8_t* packet, std::size_t size, bool ps5) {
  auto* session = static_cast<QuorinSession*>(user);
  if (!session->stream_connection) return QUORIN_ERR_UNINITIALIZED;
  return stream_connection_send_mic_audio(session->stream_connection, packet, size, ps5 ? 1 : 0);
}

}  // namespace

// Wires the video receiver's outputs to the session. Any nonzero video_receiver_option enables an
// IDR request on FEC failure.
QuorinError video_receiver_init(QuorinVideoReceiver* vr, QuorinSession* session, QuorinPacketStats* stats) {
  QuorinVideoReceiverOutputs out;
  out.user = session;
  out.sample_cb = session->video_sample_cb;
  out.sample_user = session->video_sample_cb_user;
  out.report_corrupt_frames = report_corrupt;
  out.request_idr = request_idr;
  out.fec_failure = fec_failure;
  out.idr_on_fec_failure = session->params.video_receiver_option != 0;
  // Any profile codec other than H264 selects the H265 bitstream parser.
  const QuorinBitstreamCodec codec = session->params.video_profile.codec == QUORIN_CODEC_H264
                                         ? QUORIN_BITSTREAM_CODEC_H264
                                         : QUORIN_BITSTREAM_CODEC_H265;
  const QuorinError err = video_receiver_init_outputs(vr, session->log, codec, out, stats);
  // The back-pointer is set even when output initialisation fails, and that error is still
  // returned.
  vr->session = session;
  return err;
}

// The receiver feeds the session's own audio and haptics sinks.
QuorinError audio_receiver_init(QuorinAudioReceiver* ar, QuorinSession* session, QuorinPacketStats* stats) {
  const QuorinError err =
      audio_receiver_init_sinks(ar, session->log, &session->audio_sink, &session->haptics_sink, stats);
  ar->session = session;
  return err;
}

// Each header gets a fresh sender that transmits through this session's stream connection.
// Ownership passes to the encoder, which finishes any previous sender first.
QuorinError opus_encoder_header(QuorinOpusEncoder* encoder, const QuorinAudioHeader& header, QuorinSession* session) {
  auto sender = std::make_unique<QuorinAudioSender>();
  audio_sender_init_cb(sender.get(), encoder->log, session->params.ps5, send_mic_audio, session);
  return opus_encoder_header_sender(encoder, header, std::move(sender));
}

}  // namespace quorin
