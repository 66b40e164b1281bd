// The console agent of an owner's PC: once a minute it tells the CORVANE
// website which of the consoles on this PC's network are online.
//
// Threads: Configure, AgentTick and ReportConsoles run on the main thread;
// each report runs on a short-lived worker with its own copy of the list,
// address and token. Only the busy flag is shared, under the mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http.h"

namespace corvane {

struct AgentConsole {
  std::string identifier;  // the console id: 12 upper-case hex digits of its MAC
  std::string name;
  bool online = false;
};

inline constexpr std::int64_t kAgentOnlineWithinMs = 120000;

// The report's entries from the home screen's cards, in their order: remote
// consoles and cards without a console id (the cloud card) are left out.
template <typename Card>
std::vector<AgentConsole> AgentConsolesFromCards(const std::vector<Card>& cards, std::int64_t now_ms) {
  std::vector<AgentConsole> list;
  for (const Card& c : cards) {
    if (c.remote || c.console_id.empty()) continue;
    // A last-seen time of 0 means the card was never seen.
    const bool online = c.last_seen_ms > 0 && now_ms - c.last_seen_ms < kAgentOnlineWithinMs;
    list.push_back({c.console_id, c.name, online});
  }
  return list;
}

// The report's body: compact JSON with its keys in sorted order.
std::string AgentReportBody(const std::vector<AgentConsole>& consoles);

class ConsoleAgent {
 public:
  explicit ConsoleAgent(HttpTransport transport = HttpSend, std::function<void(std::string_view)> log = {});
  ConsoleAgent(const ConsoleAgent&) = delete;
  ConsoleAgent& operator=(const ConsoleAgent&) = delete;
  // Waits for a running report (at most the request's time-outs).
  ~ConsoleAgent();

  // Only with --owner. A token that is empty leaves the agent off.
  void Configure(std::string website, std::string token);
  bool on() const { return !token_.empty(); }

  // Every rendered frame. play_idle: no play is preparing, waking,
  // connecting, running or ending. consoles is asked only when a report is due.
  void AgentTick(std::int64_t now_ms, bool play_idle, const std::function<std::vector<AgentConsole>()>& consoles);

  // Starts one report unless one is running (then the list is dropped).
  void ReportConsoles(std::vector<AgentConsole> consoles);

  // Waits for the running report, if any.
  void Join();

 private:
  void Report(std::vector<AgentConsole> consoles, std::string url, std::string token);

  HttpTransport transport_;
  std::function<void(std::string_view)> log_;
  std::string website_;
  std::string token_;
  // The last report's time on the caller's clock; none until the agent first
  // finds itself idle.
  std::optional<std::int64_t> last_report_ms_;
  std::mutex mutex_;
  bool busy_ = false;  // guarded by mutex_
  std::thread worker_;
};

}  // namespace corvane
