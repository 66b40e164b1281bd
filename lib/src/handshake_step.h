// The steps of a handshake over Takion: one thread enters a step, sends and
// waits; the Takion receive thread marks the step finished or failed, or
// moves on to the next step itself when what it received lets it.
//
// The stream connection and Senkusha share this; both guard the step, their
// stop flag and the condition variable with one mutex of their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "quorin/error.h"

namespace quorin {

struct HandshakeStep {
  int state = 0;
  bool finished = false;
  bool failed = false;

  void enter(int next) {
    state = next;
    finished = false;
    failed = false;
  }
};

// Waits, with `lock` held, for the step `state` to end: SUCCESS once it
// finished or the receive thread moved past it, UNKNOWN when it failed,
// CANCELED after `stop`, DISCONNECTED after `*remote_gone` (when given),
// TIMEOUT when nothing of this came within `timeout`. Wakers change these
// under the same lock and notify `cond`.
inline QuorinError handshake_step_wait(std::condition_variable& cond, std::unique_lock<std::mutex>& lock,
                                       const HandshakeStep& step, int state, std::chrono::milliseconds timeout,
                                       const bool& stop, const bool* remote_gone = nullptr) {
  const auto passed = [&] { return step.state != state || step.finished; };
  const auto gone = [&] { return remote_gone && *remote_gone; };
  if (!cond.wait_for(lock, timeout, [&] { return passed() || step.failed || stop || gone(); }))
    return QUORIN_ERR_TIMEOUT;
  if (stop) return QUORIN_ERR_CANCELED;
  if (gone()) return QUORIN_ERR_DISCONNECTED;
  return passed() ? QUORIN_ERR_SUCCESS : QUORIN_ERR_UNKNOWN;
}

}  // namespace quorin
