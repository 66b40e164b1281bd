#include "platform/signals.h"

#include <signal.h>

#include <atomic>

namespace platform {

namespace {

// Process-wide by nature: a signal belongs to the whole process.
std::atomic<bool> g_termination{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void on_signal(int) {
  g_termination.store(true, std::memory_order_relaxed);
}

}  // namespace

void catch_termination_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

bool termination_requested() {
  return g_termination.load(std::memory_order_relaxed);
}

}  // namespace platform
