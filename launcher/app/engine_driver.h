// The launcher's use of its engine: start-up and handshake, the console watch
// list, draining the message queue once per frame, and the watchdog.
//
// Threads: main thread only (the EngineHost inside has its own reader thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine_host.h"

namespace corvane {

class EngineDriver {
 public:
  using Handler = std::function<void(const EngineMessage&)>;
  using ToastFn = std::function<void(const std::string& text)>;

  static constexpr int kMaxMessagesPerFrame = 256;
  static constexpr int kShutdownGraceMs = 3000;
  static constexpr std::chrono::seconds kWatchRefresh{60};

  // toast shows the watchdog's message to the user.
  EngineDriver(bool verbose, ToastFn toast);

  // Starts the engine (env set in its environment) and sends the hello; an
  // empty path means no engine was found. False (engine missing) when it
  // could not be started.
  bool Start(const std::string& engine_path, const platform::EnvironmentOverrides& env = {});

  bool running() const { return running_; }
  bool ready() const { return ready_; }
  bool problem_reported() const { return problem_reported_; }
  bool watching() const { return watching_; }
  const std::string& version() const { return version_; }
  EngineHost& host() { return host_; }

  // The addresses the console watch list names (the remote consoles).
  void SetWatchAddresses(std::vector<std::string> addresses) { watch_addresses_ = std::move(addresses); }
  // How often a running search is sent again (tests shorten it).
  void SetWatchRefresh(std::chrono::milliseconds every) { watch_refresh_ = every; }

  // Once per main-loop iteration: hands up to 256 queued messages to the
  // handshake, the log or handler; refreshes the watch list every 60 s while
  // watching is on and no play runs; and reports a stopped engine once. True when the engine
  // was found stopped in this call (a running play must end).
  bool Update(bool play_active, bool stream_running, const Handler& handler);

  // Type 10 with the watch addresses (or the given ones); only to a ready engine.
  bool SendWatchList();
  bool SendWatchList(const std::vector<std::string>& addresses);
  // Type 11, when watching is on and the engine is ready.
  void StopWatching();

  // The shutdown's part: stop watching, then stop the engine.
  void Shutdown(int grace_ms = kShutdownGraceMs);

 private:
  void Dispatch(const EngineMessage& msg, const Handler& handler);
  void OnHelloReply(const EngineMessage& msg);

  EngineHost host_;
  bool verbose_;
  ToastFn toast_;
  bool running_ = false;
  bool ready_ = false;
  bool problem_reported_ = false;
  bool watching_ = false;
  std::string version_;
  std::vector<std::string> watch_addresses_;
  std::chrono::milliseconds watch_refresh_ = kWatchRefresh;
  std::optional<std::chrono::steady_clock::time_point> last_watch_;
};

}  // namespace corvane
