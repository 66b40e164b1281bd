// The network watch: notices address and link changes and, once the networks
// have been quiet for two seconds, hands one change to its owner.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "engine_log.h"
#include "platform/net_adapters.h"
#include "platform/pipe_io.h"

namespace ostrel {

inline constexpr int kNetworkQuietMs = 2000;

enum class ChangeWait { kChanged, kTimeout, kStop };

// Blocks until a change has come and no further change followed within
// quiet_ms. Returns false when the wait was stopped. wait(timeout_ms) waits
// for the next change; a negative timeout waits without limit.
bool WaitForQuietChange(const std::function<ChangeWait(int timeout_ms)>& wait, int quiet_ms = kNetworkQuietMs);

// Owns the watch thread "Network watch". Thread-safe to destroy from the
// owner's thread: it cancels the wait and joins.
class NetworkWatch {
 public:
  NetworkWatch() = default;
  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;
  ~NetworkWatch() { stop(); }

  // Subscribes and starts the thread; on_change runs on it after each quiet
  // burst. Logs and returns false when changes cannot be watched.
  bool start(EngineLog& log, std::function<void()> on_change);
  void stop();

 private:
  std::unique_ptr<platform::CancelToken> cancel_;
  std::thread thread_;
};

}  // namespace ostrel
