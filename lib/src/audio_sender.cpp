/*
 * Packs microphone Opus frames into audio packets that also carry two earlier frames.
 * audio_sender_init_cb stores the send callback and clears the history. audio_sender_frame buffers
 * the first two frames without sending anything. For each later frame it writes the header, the
 * new frame and the two older ones, shifts the history and calls the callback, holding the
 * sender's mutex throughout. audio_sender_fini drops the history.
 */
#include "audio_sender.h"

#include <cstring>

namespace quorin {

namespace {

constexpr std::uint8_t kAudioPacketType = 3;
constexpr std::uint8_t kAudioCodecOpus = 5;
// Unit 0 of 3 in total, 1 source and 2 FEC units of 0x28 bytes.
constexpr std::uint32_t kUnitWord = 0x00022821;

void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

}  // namespace

QuorinError audio_sender_init_cb(QuorinAudioSender* sender, const QuorinLog* log, bool ps5, QuorinAudioSenderSendCb cb,
                                 void* user) {
  // Taking the mutex orders this reset against a frame being built on the capture thread.
  std::lock_guard lock(sender->mutex);
  sender->log = log;
  sender->ps5 = ps5;
  sender->send_cb = cb;
  sender->send_user = user;
  sender->buf_size_per_unit = kAudioSenderUnitSize;
  sender->framea.reset();
  sender->frameb.reset();
  sender->frame_index = 0;
  return QUORIN_ERR_SUCCESS;
}

void audio_sender_fini(QuorinAudioSender* sender) {
  std::lock_guard lock(sender->mutex);
  sender->framea.reset();
  sender->frameb.reset();
}

void audio_sender_frame(QuorinAudioSender* sender, const std::uint8_t* buf, std::size_t size) {
  // Frames of any other length are dropped silently, because each unit slot is exactly 40 bytes.
  if (size != kAudioSenderUnitSize) return;
  std::lock_guard lock(sender->mutex);
  std::array<std::uint8_t, kAudioSenderUnitSize> frame;
  std::memcpy(frame.data(), buf, size);
  // The first frame lands in frameb and the second in framea; neither produces a packet.
  if (!sender->frameb) {
    sender->frameb = frame;
    return;
  }
  if (!sender->framea) {
    sender->framea = frame;
    return;
  }

  std::uint8_t* p = sender->packet;
  std::memset(p, 0, sizeof(sender->packet));
  p[0] = kAudioPacketType;
  // The header words are this frame's index and then index + 1; both wrap after 65535 because
  // frame_index is 16 bits.
  put_be16(p + 1, sender->frame_index);
  put_be16(p + 3, static_cast<std::uint16_t>(sender->frame_index + 1));
  put_be16(p + 5, kUnitWord >> 16);
  put_be16(p + 7, kUnitWord & 0xffff);
  p[9] = kAudioCodecOpus;
  // 10..13 tag and 14..17 key position are the Takion layer's; 18 (and 19 on a PS5) stay 0.
  const std::size_t header = kAudioSenderHeaderSize + (sender->ps5 ? 1 : 0);
  // Unit 0 is the new frame; units 1 and 2 repeat the two before it, oldest
  // first, as the receiving side reads FEC units.
  std::memcpy(p + header, frame.data(), kAudioSenderUnitSize);
  std::memcpy(p + header + kAudioSenderUnitSize, sender->frameb->data(), kAudioSenderUnitSize);
  std::memcpy(p + header + 2 * kAudioSenderUnitSize, sender->framea->data(), kAudioSenderUnitSize);
  // Shifts the history. Example: after frames A, B and C the packet holds C, A, B, and the history
  // becomes B (two before) and C (just before).
  sender->frameb = sender->framea;
  sender->framea = frame;

  const QuorinError err = sender->send_cb
                              ? sender->send_cb(sender->send_user, p, header + 3 * kAudioSenderUnitSize, sender->ps5)
                              : QUORIN_ERR_UNINITIALIZED;
  if (err != QUORIN_ERR_SUCCESS)
    QUORIN_LOGE(sender->log, "Failed to send mic audio packet: %s", quorin_error_string(err));
  // The index advances whether or not the send succeeded.
  sender->frame_index++;
}

}  // namespace quorin
