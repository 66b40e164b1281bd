// The media senders bound to a Takion connection. Kept apart from the
// senders themselves so that those build and test without a transport.
#include "audio_sender.h"
#include "congestion_control.h"
#include "feedback_sender.h"
#include "takion.h"

namespace quorin {

namespace {

QuorinError send_audio(void* user, std::uint8_t* packet, std::size_t size, bool ps5) {
  return takion_send_audio_packet(static_cast<QuorinTakion*>(user), packet, size, ps5 ? 1 : 0);
}

}  // namespace

QuorinError audio_sender_init(QuorinAudioSender* sender, const QuorinLog* log, bool ps5, QuorinTakion* takion) {
  sender->takion = takion;
  return audio_sender_init_cb(sender, log, ps5, send_audio, takion);
}

}  // namespace quorin
