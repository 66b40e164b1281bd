// The play session with the CORVANE website for cloud play: started for a
// console, kept alive with heartbeats, ended when play stops.
//
// Threads: Start, Stop and Ticket are called from the main thread. The
// session runs on one worker thread at a time, which shares only the ticket
// with the main thread, under the gateway's mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "http.h"

namespace corvane {

enum class TicketState : std::int32_t { kNone = 0, kStarting = 1, kActive = 2, kEnded = 3, kRefused = 4 };

struct PlayTicket {
  TicketState state = TicketState::kNone;
  std::string session_id;
  std::string message;            // the refusal text (refused)
  std::string end_reason;         // why the website or the link ended it (ended)
  bool ended_by_service = false;  // not the launcher's own end
  std::string ticket;             // for the console agent
  std::string inbox;              // the agent's channel topic
  std::string console;            // the console the website chose
  std::uint64_t version = 0;      // increases on every change
};

inline constexpr const char* kGatewayNoInternet = "No internet connection to the CORVANE server.";
inline constexpr const char* kGatewayNoPlaySessions =
    "The CORVANE website does not offer play sessions yet. Update the website.";
inline constexpr const char* kGatewayStartFailed = "The CORVANE server could not start the session";
// The end reason of a session lost to failed heartbeats.
inline constexpr const char* kGatewayDisconnected = "disconnected";

inline constexpr std::int64_t kHeartbeatEveryMs = 60000;
inline constexpr std::int64_t kHeartbeatRetryMs = 20000;
inline constexpr std::int64_t kHeartbeatGraceMs = 170000;
inline constexpr std::int64_t kEndRetryMs = 2000;
inline constexpr int kEndAttempts = 3;

// The worker's sense of time: the steady clock in the launcher, a stepped
// one in tests.
class GatewayClock {
 public:
  virtual ~GatewayClock() = default;
  virtual std::int64_t NowMs() = 0;
  // With lock held on the mutex cv belongs to: returns once woken() is true
  // or the clock has reached deadline_ms.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::int64_t deadline_ms,
                         const std::function<bool()>& woken) = 0;
};

std::shared_ptr<GatewayClock> SteadyGatewayClock();

struct GatewaySeams {
  HttpTransport transport = HttpSend;
  std::shared_ptr<GatewayClock> clock;        // default: the steady clock
  std::function<void(std::string_view)> log;  // default: LogLine
};

class PlayGateway {
 public:
  // website: the website's base address (trailing "/" are removed).
  explicit PlayGateway(std::string website, GatewaySeams seams = {});
  PlayGateway(const PlayGateway&) = delete;
  PlayGateway& operator=(const PlayGateway&) = delete;
  ~PlayGateway();  // Stop

  // Ends a running session first. token returns a fresh account access
  // token; it is called from the worker before every request.
  // Returns the version of the "starting" ticket it publishes: the worker
  // may answer before the caller reads the ticket, so the caller watches for
  // changes from this version, not from whatever it reads next.
  std::uint64_t Start(std::function<std::string()> token, std::string console_id);
  // Ends the session (the "end" request) and waits for the worker.
  void Stop();
  // The same without waiting, for the main thread at the end of a play:
  // "end" may take its retries while the launcher goes home. The next Start
  // or Stop waits for it.
  void AskToStop();
  PlayTicket Ticket() const;

 private:
  struct Reply;
  void Run(std::string console_id);
  Reply Post(const std::string& name, const std::string& body);
  void RunKeepAlive(const std::string& session_id);
  void End(const std::string& session_id);
  void Publish(const std::function<void(PlayTicket&)>& change);
  void Log(std::string_view line) const { seams_.log(line); }

  std::string website_;
  GatewaySeams seams_;
  std::function<std::string()> token_;  // set before the worker starts

  mutable std::mutex mutex_;  // guards ticket_ and stop_
  std::condition_variable wake_;
  PlayTicket ticket_;
  bool stop_ = false;
  std::thread worker_;  // started and joined by the main thread only
};

}  // namespace corvane
