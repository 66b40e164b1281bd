// The media senders bound to a Takion connection. Kept apart from the
// senders themselves so that those build and test without a transport.
#include "audio_sender.h"
#include "congestion_control.h"
#include "feedback_sender.h"
#include "takion.h"

namespace quorin {

namespace {

// Each adapter casts the user pointer back to the Takion connection it was registered with. The
// PS5 flag is passed on as 1 or 0.
QuorinError send_audio(void* user, std::uint8_t* packet, std::size_t size, bool ps5) {
  return takion_send_audio_packet(static_cast<QuorinTakion*>(user), packet, size, ps5 ? 1 : 0);
}

QuorinError send_feedback_state(void* user, std::uint16_t seq, const std::uint8_t* payload, std::size_t size) {
  return takion_send_feedback_state_packet(static_cast<QuorinTakion*>(user), seq, payload, size);
}

QuorinError send_feedback_history(void* user, std::uint16_t seq, const std::uint8_t* payload, std::size_t size) {
  return takion_send_feedback_history_packet(static_cast<QuorinTakion*>(user), seq, payload, size);
}

QuorinError send_congestion(void* user, const std::uint16_t words[3]) {
  return takion_send_congestion_packet(static_cast<QuorinTakion*>(user), words);
}

}  // namespace

// The transport records the connection's protocol version at start time. A null log falls back to
// the connection's log.
QuorinError feedback_sender_start(QuorinFeedbackSender* sender, const QuorinLog* log, QuorinTakion* takion) {
  QuorinFeedbackSenderTransport transport;
  transport.user = takion;
  transport.protocol_version = takion->version;
  transport.send_state = send_feedback_state;
  transport.send_history = send_feedback_history;
  return feedback_sender_start_cb(sender, log ? log : takion->log, transport);
}

// The connection is stored on the controller before starting it. Congestion packets go out through
// send_congestion with the same connection as user.
QuorinError congestion_control_start(QuorinCongestionControl* cc, QuorinTakion* takion, QuorinPacketStats* stats,
                                     double reported_loss_max, const QuorinLog* log) {
  cc->takion = takion;
  return congestion_control_start_cb(cc, send_congestion, takion, stats, reported_loss_max, log ? log : takion->log);
}

// Unlike the two starters above, a null log is passed through here unchanged.
QuorinError audio_sender_init(QuorinAudioSender* sender, const QuorinLog* log, bool ps5, QuorinTakion* takion) {
  sender->takion = takion;
  return audio_sender_init_cb(sender, log, ps5, send_audio, takion);
}

}  // namespace quorin
