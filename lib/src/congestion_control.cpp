#include "congestion_control.h"

#include <chrono>

#include "packet_stats.h"
#include "platform/thread.h"

namespace quorin {

namespace {

constexpr auto kInterval = std::chrono::milliseconds(200);

void congestion_thread(QuorinCongestionControl* cc) {
  platform::set_thread_name("Quorin Congestion Control");
  std::unique_lock lock(cc->stop_mutex);
  while (!cc->stop) {
    if (cc->stop_cond.wait_for(lock, kInterval, [cc] { return cc->stop; })) break;
    lock.unlock();
    congestion_control_tick(cc);
    lock.lock();
  }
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
    std::lock_guard lock(cc->stop_mutex);
    cc->stop = false;
    cc->packet_loss = 0;
  }
  try {
    cc->thread = std::thread(congestion_thread, cc);
  } catch (const std::system_error&) {
    return QUORIN_ERR_THREAD;
  }
  return QUORIN_ERR_SUCCESS;
}

void congestion_control_stop(QuorinCongestionControl* cc) {
  {
    std::lock_guard lock(cc->stop_mutex);
    cc->stop = true;
  }
  cc->stop_cond.notify_all();
  if (cc->thread.joinable()) cc->thread.join();
}

QuorinError congestion_control_tick(QuorinCongestionControl* cc) {
  std::uint64_t received = 0, lost = 0;
  packet_stats_get(cc->stats, true, &received, &lost);
  const std::uint64_t total = received + lost;
  const double loss = total > 0 ? static_cast<double>(lost) / static_cast<double>(total) : 0.0;
  {
    std::lock_guard lock(cc->stop_mutex);
    cc->packet_loss = loss;
  }
  if (loss > cc->reported_loss_max) {
    QUORIN_LOGD(cc->log, "Clamping reported packet loss: measured=%.1f%% reported_max=%.1f%%", loss * 100.0,
                cc->reported_loss_max * 100.0);
    lost = static_cast<std::uint64_t>(static_cast<double>(total) * cc->reported_loss_max);
    received = total - lost;
  }
  const std::uint16_t words[3] = {0, static_cast<std::uint16_t>(received), static_cast<std::uint16_t>(lost)};
  QUORIN_LOGV(cc->log, "Sending Congestion Control Packet, received: %u, lost: %u", words[1], words[2]);
  return cc->send_cb ? cc->send_cb(cc->send_user, words) : QUORIN_ERR_UNINITIALIZED;
}

double congestion_control_packet_loss(QuorinCongestionControl* cc) {
  std::lock_guard lock(cc->stop_mutex);
  return cc->packet_loss;
}

}  // namespace quorin
