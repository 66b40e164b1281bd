/*
 * Every 200 ms a worker turns the packet counters into a loss fraction, stores it for
 * congestion_control_packet_loss and sends the received and lost counts through the callback.
 * congestion_control_start_cb fills in the fields before starting the worker, which then reads
 * them without the mutex. Only packet_loss is shared under the mutex.
 */
#include "congestion_control.h"

#include <chrono>

#include "packet_stats.h"

namespace quorin {

namespace {

constexpr auto kInterval = std::chrono::milliseconds(200);

// The loop runs one tick per interval and ends when sleep_unless_stopped returns false.
void congestion_thread(QuorinCongestionControl* cc, const std::stop_token& stop) {
  while (sleep_unless_stopped(stop, kInterval)) congestion_control_tick(cc);
}

}  // namespace

QuorinError congestion_control_start_cb(QuorinCongestionControl* cc, QuorinCongestionSendCb cb, void* user,
                                        QuorinPacketStats* stats, double reported_loss_max, const QuorinLog* log) {
  cc->log = log;
  cc->send_cb = cb;
  cc->send_user = user;
  cc->stats = stats;
  cc->reported_loss_max = reported_loss_max;
  {
    std::lock_guard lock(cc->mutex);
    cc->packet_loss = 0;
  }
  return cc->worker.start("Quorin Congestion Control",
                          [cc](const std::stop_token& stop) { congestion_thread(cc, stop); });
}

void congestion_control_stop(QuorinCongestionControl* cc) {
  cc->worker.stop();
}

QuorinError congestion_control_tick(QuorinCongestionControl* cc) {
  std::uint64_t received = 0, lost = 0;
  packet_stats_get(cc->stats, true, &received, &lost);
  const std::uint64_t total = received + lost;
  // With no packets in the interval the loss is 0, which avoids dividing by zero. Example: 90
  // received and 10 lost give 0.1.
  const double loss = total > 0 ? static_cast<double>(lost) / static_cast<double>(total) : 0.0;
  {
    std::lock_guard lock(cc->mutex);
    cc->packet_loss = loss;
  }
  if (loss > cc->reported_loss_max) {
    QUORIN_LOGD(cc->log, "Clamping reported packet loss: measured=%.1f%% reported_max=%.1f%%", loss * 100.0,
                cc->reported_loss_max * 100.0);
    // Only the reported figures are clamped; packet_loss keeps the measured value. Example: 100
    // packets with 10 lost and a ceiling of 0.05 report 5 lost and 95 received.
    lost = static_cast<std::uint64_t>(static_cast<double>(total) * cc->reported_loss_max);
    received = total - lost;
  }
  // The casts keep only the low 16 bits of each count.
  const std::uint16_t words[3] = {0, static_cast<std::uint16_t>(received), static_cast<std::uint16_t>(lost)};
  QUORIN_LOGV(cc->log, "Sending Congestion Control Packet, received: %u, lost: %u", words[1], words[2]);
  return cc->send_cb ? cc->send_cb(cc->send_user, words) : QUORIN_ERR_UNINITIALIZED;
}

double congestion_control_packet_loss(QuorinCongestionControl* cc) {
  std::lock_guard lock(cc->mutex);
  return cc->packet_loss;
}

}  // namespace quorin
