// Congestion control: a worker ("Quorin Congestion Control") that every
// 200 ms tells the console how many media packets arrived and how many were
// lost, with the loss capped at the session's reported-loss ceiling.
#pragma once

#include <cstdint>
#include <mutex>

#include "quorin/error.h"
#include "quorin/log.h"
#include "worker.h"

namespace quorin {

struct QuorinTakion;
struct QuorinPacketStats;

// Sends one congestion packet: the three words 0, received, lost.
using QuorinCongestionSendCb = QuorinError (*)(void* user, const std::uint16_t words[3]);

struct QuorinCongestionControl {
  const QuorinLog* log = nullptr;
  QuorinTakion* takion = nullptr;
  QuorinCongestionSendCb send_cb = nullptr;
  void* send_user = nullptr;
  QuorinPacketStats* stats = nullptr;
  double reported_loss_max = 0;
  std::mutex mutex;
  double packet_loss = 0;  // the last measured loss, a fraction (mutex)
  Worker worker;
};

QuorinError congestion_control_start(QuorinCongestionControl* cc, QuorinTakion* takion, QuorinPacketStats* stats,
                                     double reported_loss_max, const QuorinLog* log = nullptr);
QuorinError congestion_control_start_cb(QuorinCongestionControl* cc, QuorinCongestionSendCb cb, void* user,
                                        QuorinPacketStats* stats, double reported_loss_max, const QuorinLog* log);
void congestion_control_stop(QuorinCongestionControl* cc);
// One round of the worker (exposed for the caller's own schedule and tests).
QuorinError congestion_control_tick(QuorinCongestionControl* cc);
// The loss measured in the last round, a fraction.
double congestion_control_packet_loss(QuorinCongestionControl* cc);

}  // namespace quorin
