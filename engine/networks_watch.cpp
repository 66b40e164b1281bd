/*
 * Runs a thread that waits on the platform's network-change subscription and calls the owner's
 * callback once per quiet-ended burst. The thread maps platform wait results to ChangeWait for
 * WaitForQuietChange; stop cancels the shared token and joins before freeing it.
 */
#include "networks_watch.h"

#include <system_error>

#include "platform/thread.h"

namespace ostrel {

bool WaitForQuietChange(const std::function<ChangeWait(int timeout_ms)>& wait, int quiet_ms) {
  for (;;) {
    // An unlimited wait has no timeout to report, so only a change or a stop leaves this loop.
    const ChangeWait first = wait(-1);
    if (first == ChangeWait::kStop) return false;
    if (first == ChangeWait::kChanged) break;
  }
  // Changes come in bursts (an adapter gets several addresses): only a quiet
  // period ends one.
  for (;;) {
    // Each change restarts the quiet window: with 2000 ms and changes at 0, 0.5 and 1.2 s, the
    // call returns true at about 3.2 s.
    switch (wait(quiet_ms)) {
      case ChangeWait::kStop: return false;
      case ChangeWait::kTimeout: return true;
      case ChangeWait::kChanged: break;
    }
  }
}

bool NetworkWatch::start(EngineLog& log, std::function<void()> on_change) {
  auto cancel = std::make_unique<platform::CancelToken>();
  platform::NetChangeSubscription subscription = platform::NetChangeSubscription::open();
  if (!cancel->valid() || !subscription.valid()) {
    log.log(LogLevel::Warning,
            "Discovery: network changes cannot be watched; the search keeps the networks it started with");
    return false;
  }
  // The thread keeps a raw pointer to the token, so cancel_ must own it before the thread starts
  // and until it is joined.
  cancel_ = std::move(cancel);
  try {
    thread_ = std::thread([sub = std::move(subscription), cancel = cancel_.get(), on_change]() mutable {
      platform::set_thread_name("Network watch");
      const auto wait = [&](int timeout_ms) {
        switch (sub.wait(timeout_ms, *cancel)) {
          case platform::NetChangeSubscription::Wait::kChanged: return ChangeWait::kChanged;
          case platform::NetChangeSubscription::Wait::kTimeout: return ChangeWait::kTimeout;
          // Any other platform result ends the thread as a stop.
          default: return ChangeWait::kStop;
        }
      };
      while (WaitForQuietChange(wait)) on_change();
    });
  } catch (const std::system_error&) {
    cancel_.reset();
    log.log(LogLevel::Warning,
            "Discovery: network changes cannot be watched; the search keeps the networks it started with");
    return false;
  }
  return true;
}

void NetworkWatch::stop() {
  // Cancel first so the blocked wait returns, then join, and free the token only after; a second
  // call finds nothing to do.
  if (cancel_) cancel_->cancel();
  if (thread_.joinable()) thread_.join();
  cancel_.reset();
}

}  // namespace ostrel
