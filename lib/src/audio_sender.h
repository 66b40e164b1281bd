// The microphone's audio sender: each encoded 40-byte Opus frame goes to the
// console as one audio AV packet that also carries the two frames before it.
//
// audio_sender_frame is called on the thread that delivers microphone PCM; the
// sender's mutex serialises building and sending.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "quorin/error.h"
#include "quorin/log.h"

namespace quorin {

struct QuorinTakion;

inline constexpr std::size_t kAudioSenderUnitSize = 40;
inline constexpr std::size_t kAudioSenderHeaderSize = 19;  // one more byte on a PS5

// Hands one finished packet (header and three units) to the transport, which
// encrypts the units and writes the key position and tag.
using QuorinAudioSenderSendCb = QuorinError (*)(void* user, std::uint8_t* packet, std::size_t size, bool ps5);

struct QuorinAudioSender {
  const QuorinLog* log = nullptr;
  std::mutex mutex;
  bool ps5 = false;
  QuorinTakion* takion = nullptr;
  QuorinAudioSenderSendCb send_cb = nullptr;
  void* send_user = nullptr;
  std::uint16_t buf_size_per_unit = kAudioSenderUnitSize;
  std::uint8_t frame[3 * kAudioSenderUnitSize] = {};
  std::optional<std::array<std::uint8_t, kAudioSenderUnitSize>> framea;  // the frame just before the current one
  std::optional<std::array<std::uint8_t, kAudioSenderUnitSize>> frameb;  // the frame two before
  std::uint8_t packet[kAudioSenderHeaderSize + 1 + 3 * kAudioSenderUnitSize] = {};
  std::uint16_t frame_index = 0;
};

// Sends through takion_send_audio_packet.
QuorinError audio_sender_init(QuorinAudioSender* sender, const QuorinLog* log, bool ps5, QuorinTakion* takion);
QuorinError audio_sender_init_cb(QuorinAudioSender* sender, const QuorinLog* log, bool ps5, QuorinAudioSenderSendCb cb,
                                 void* user);
void audio_sender_fini(QuorinAudioSender* sender);
void audio_sender_frame(QuorinAudioSender* sender, const std::uint8_t* buf, std::size_t size);

}  // namespace quorin
