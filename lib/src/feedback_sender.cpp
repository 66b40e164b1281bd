/*
 * Sends controller feedback on a worker thread. feedback_sender_set_controller_state stores each
 * new state under the mutex, turns its differences from the last compared state into history
 * events in a newest-first ring, and queues a packet built from that ring. The worker wakes on a
 * change or when the state interval is due, takes the current state and the oldest queued history
 * packet, and sends them through the transport with the mutex released. State and history packets
 * use separate sequence numbers that advance only when something is sent.
 */
#include "feedback_sender.h"

#include <cstring>

namespace quorin {

namespace {

using Clock = std::chrono::steady_clock;
// kStateDue sits one millisecond below the interval, so a wait that times out just short of 200 ms
// still counts as due.
constexpr auto kStateInterval = std::chrono::milliseconds(200);
constexpr auto kStateDue = std::chrono::milliseconds(199);
// After a packet is queued, the four newest events stay in the ring, so the next packet repeats
// them.
constexpr std::size_t kHistoryKeep = 4;

// Shifts the ring one slot toward its end and puts the event first. When the ring is full the
// oldest event falls off: with history_len 16, keep is 15 and the length stays 16.
void push_event(QuorinFeedbackSender* s, const QuorinFeedbackHistoryEvent& event) {
  const std::size_t keep = std::min(s->history_len, kFeedbackHistoryRingSize - 1);
  std::memmove(&s->history_ring[1], &s->history_ring[0], keep * sizeof(QuorinFeedbackHistoryEvent));
  s->history_ring[0] = event;
  s->history_len = keep + 1;
}

// Events for what changed between the last compared state and `now`; true
// when any was added.
bool add_history_events(QuorinFeedbackSender* s, const ControllerState& now) {
  const ControllerState& old = s->controller_state_history;
  bool added = false;
  QuorinFeedbackHistoryEvent event;
  // A negative id means no touch. When an active touch's id changes, only the release of the old
  // id is recorded in this call. Otherwise a new or moved active touch records a press at its
  // position.
  for (int i = 0; i < 2; i++) {
    const auto& o = old.touches[i];
    const auto& n = now.touches[i];
    if (o.id != n.id && o.id >= 0) {
      feedback_history_event_set_touchpad(&event, false, static_cast<std::uint8_t>(o.id), o.x, o.y);
    } else if (n.id >= 0 && (o.id != n.id || o.x != n.x || o.y != n.y)) {
      feedback_history_event_set_touchpad(&event, true, static_cast<std::uint8_t>(n.id), n.x, n.y);
    } else {
      continue;
    }
    push_event(s, event);
    added = true;
  }
  // XOR leaves the bits that flipped. Only the low 16 buttons are turned into events.
  const std::uint32_t changed = old.button_bits ^ now.button_bits;
  for (std::uint64_t bit = 0; bit < 16; bit++) {
    if (!(changed & (1u << bit))) continue;
    if (!feedback_history_event_set_button(&event, bit, now.button_bits & (1u << bit))) {
      QUORIN_LOGE(s->log, "Feedback Sender failed to format button history event for button id %llu",
                  static_cast<unsigned long long>(bit));
      continue;
    }
    push_event(s, event);
    added = true;
  }
  if (old.left_trigger != now.left_trigger) {
    if (feedback_history_event_set_trigger(&event, false, now.left_trigger)) {
      push_event(s, event);
      added = true;
    } else {
      QUORIN_LOGE(s->log, "Feedback Sender failed to format button history event for L2");
    }
  }
  if (old.right_trigger != now.right_trigger) {
    if (feedback_history_event_set_trigger(&event, true, now.right_trigger)) {
      push_event(s, event);
      added = true;
    } else {
      QUORIN_LOGE(s->log, "Feedback Sender failed to format button history event for R2");
    }
  }
  return added;
}

// Writes the ring out as the next queued history packet, then keeps only
// its newest events so that the next packet repeats them.
void queue_history_packet(QuorinFeedbackSender* s) {
  // When the queue is full, the oldest queued packet is overwritten and begin advances, so the
  // newest history always gets queued.
  std::size_t slot;
  if (s->history_queue_len == kFeedbackHistoryQueueSize) {
    QUORIN_LOGW(s->log, "Feedback Sender history packet queue overflow");
    slot = s->history_queue_begin;
    s->history_queue_begin = (s->history_queue_begin + 1) % kFeedbackHistoryQueueSize;
  } else {
    slot = (s->history_queue_begin + s->history_queue_len) % kFeedbackHistoryQueueSize;
    s->history_queue_len++;
  }
  QuorinFeedbackHistoryPacket& packet = s->history_queue[slot];
  packet.len = 0;
  for (std::size_t i = 0; i < s->history_len; i++) {
    const QuorinFeedbackHistoryEvent& e = s->history_ring[i];
    // The ring is newest first, so any events that do not fit are the oldest ones.
    if (packet.len + e.len > kFeedbackHistoryPacketMax) {
      QUORIN_LOGE(s->log, "Feedback Sender failed to format history buffer");
      break;
    }
    std::memcpy(packet.buf + packet.len, e.buf, e.len);
    packet.len += e.len;
  }
  s->history_len = std::min(s->history_len, kHistoryKeep);
}

// Holds the mutex except while sending. It waits only when no history is queued, and the wait
// lasts until the next 200 ms state deadline or a change.
void sender_thread(QuorinFeedbackSender* s, const std::stop_token& stop) {
  std::unique_lock lock(s->mutex);
  while (true) {
    if (s->history_queue_len == 0) {
      const auto since = Clock::now() - s->state_sent_at;
      // With the last state sent 50 ms ago the wait is 150 ms. Once more than 199 ms have passed,
      // a full interval is used.
      const auto timeout = since > kStateDue ? Clock::duration(kStateInterval) : kStateInterval - since;
      s->cond.wait_for(lock, stop, timeout, [s] { return s->state_changed; });
    }
    if (stop.stop_requested()) break;

    const ControllerState state = s->controller_state;
    bool send_state;
    if (s->state_changed) {
      s->state_changed = false;
      // A change that returned to the state last sent does not cause a state packet.
      send_state = !controller_state_equals(state, s->controller_state_prev);
    } else {
      send_state = Clock::now() - s->state_sent_at > kStateDue;
    }
    QuorinFeedbackHistoryPacket history;
    const bool send_history = s->history_queue_len > 0;
    if (send_history) {
      history = s->history_queue[s->history_queue_begin];
      s->history_queue_begin = (s->history_queue_begin + 1) % kFeedbackHistoryQueueSize;
      s->history_queue_len--;
    }
    // Sequence numbers are taken under the lock, so each send has its own number even though the
    // sends happen unlocked.
    const std::uint16_t state_seq = send_state ? s->state_seq_num++ : 0;
    const std::uint16_t history_seq = send_history ? s->history_seq_num++ : 0;

    // Releasing the lock keeps setters from blocking behind the transport.
    lock.unlock();
    if (send_state) {
      std::uint8_t payload[kFeedbackStateSizeMax];
      const std::size_t size = feedback_state_size(s->transport.protocol_version);
      feedback_state_format(payload, state, s->transport.protocol_version);
      if (s->transport.send_state(s->transport.user, state_seq, payload, size) != QUORIN_ERR_SUCCESS)
        QUORIN_LOGE(s->log, "FeedbackSender failed to send Feedback State");
    }
    if (send_history) s->transport.send_history(s->transport.user, history_seq, history.buf, history.len);
    lock.lock();
    // These are updated even when send_state failed, so a failed state waits for the next change
    // or interval.
    if (send_state) {
      s->controller_state_prev = state;
      s->state_sent_at = Clock::now();
    }
  }
}

}  // namespace

// Resets every field under the lock before the worker starts. Because state_sent_at is the clock's
// epoch, the worker's first pass finds the state due and sends it at once.
QuorinError feedback_sender_start_cb(QuorinFeedbackSender* sender, const QuorinLog* log,
                                     const QuorinFeedbackSenderTransport& transport) {
  {
    std::lock_guard lock(sender->mutex);
    sender->log = log;
    sender->transport = transport;
    controller_state_set_idle(&sender->controller_state);
    controller_state_set_idle(&sender->controller_state_prev);
    controller_state_set_idle(&sender->controller_state_history);
    sender->state_changed = false;
    sender->history_len = 0;
    sender->history_queue_begin = 0;
    sender->history_queue_len = 0;
    sender->state_seq_num = 0;
    sender->history_seq_num = 0;
    sender->state_sent_at = Clock::time_point{};
  }
  return sender->worker.start("Quorin Feedback Sender",
                              [sender](const std::stop_token& stop) { sender_thread(sender, stop); });
}

void feedback_sender_stop(QuorinFeedbackSender* sender) {
  sender->worker.stop();
}

// An identical state is ignored. Otherwise history events are computed against
// controller_state_history before it is replaced. The worker is notified after the lock is
// released.
void feedback_sender_set_controller_state(QuorinFeedbackSender* sender, const ControllerState& state) {
  {
    std::lock_guard lock(sender->mutex);
    if (controller_state_equals(state, sender->controller_state)) return;
    sender->controller_state = state;
    if (add_history_events(sender, state)) queue_history_packet(sender);
    sender->controller_state_history = state;
    sender->state_changed = true;
  }
  sender->cond.notify_all();
}

}  // namespace quorin
