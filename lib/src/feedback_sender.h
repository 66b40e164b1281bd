// The feedback sender: a worker ("Quorin Feedback Sender") that sends the
// controller's feedback state at least every 200 ms and on each change, and a
// button history packet for every change of buttons, triggers or touches.
//
// feedback_sender_set_controller_state may be called from any thread; sends
// run on the worker without the sender's mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include "worker.h"

#include "controller_state.h"
#include "quorin/error.h"
#include "quorin/log.h"
#include "quorin/media_types.h"

namespace quorin {

struct QuorinTakion;

inline constexpr std::size_t kFeedbackHistoryRingSize = 16;
inline constexpr std::size_t kFeedbackHistoryQueueSize = 64;
inline constexpr std::size_t kFeedbackHistoryPacketMax = 768;

// The transport. feedback_sender_start sends through Takion;
// feedback_sender_start_cb lets a caller supply its own.
struct QuorinFeedbackSenderTransport {
  void* user = nullptr;
  std::uint32_t protocol_version = 12;
  QuorinError (*send_state)(void* user, std::uint16_t seq, const std::uint8_t* payload, std::size_t size) = nullptr;
  QuorinError (*send_history)(void* user, std::uint16_t seq, const std::uint8_t* payload, std::size_t size) = nullptr;
};

struct QuorinFeedbackHistoryPacket {
  std::uint8_t buf[kFeedbackHistoryPacketMax];
  std::size_t len = 0;
};

struct QuorinFeedbackSender {
  const QuorinLog* log = nullptr;
  QuorinFeedbackSenderTransport transport;
  std::mutex mutex;
  std::condition_variable_any cond;
  ControllerState controller_state;
  ControllerState controller_state_prev;     // last sent as feedback state
  ControllerState controller_state_history;  // last compared for history events
  bool state_changed = false;
  QuorinFeedbackHistoryEvent history_ring[kFeedbackHistoryRingSize];  // newest first
  std::size_t history_len = 0;
  QuorinFeedbackHistoryPacket history_queue[kFeedbackHistoryQueueSize];
  std::size_t history_queue_begin = 0;
  std::size_t history_queue_len = 0;
  std::uint16_t state_seq_num = 0;
  std::uint16_t history_seq_num = 0;
  std::chrono::steady_clock::time_point state_sent_at;
  Worker worker;
};

QuorinError feedback_sender_start(QuorinFeedbackSender* sender, const QuorinLog* log, QuorinTakion* takion);
QuorinError feedback_sender_start_cb(QuorinFeedbackSender* sender, const QuorinLog* log,
                                     const QuorinFeedbackSenderTransport& transport);
void feedback_sender_stop(QuorinFeedbackSender* sender);
void feedback_sender_set_controller_state(QuorinFeedbackSender* sender, const ControllerState& state);

}  // namespace quorin
