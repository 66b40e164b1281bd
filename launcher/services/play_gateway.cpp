/*
 * Runs one cloud-play session per Start on its own worker thread: a "start" request, then
 * heartbeats until a stop, a refusal or a loss, then an "end" request after a stop. The worker and
 * the main thread share only ticket_ and stop_, under mutex_; wake_ cuts a wait short when a stop
 * is asked. Each Publish raises the ticket's version so that readers can tell a change happened.
 * Each request fetches a fresh token and goes through the transport seam, and every wait goes
 * through the clock seam.
 */
#include "play_gateway.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <utility>

#include "json_text.h"
#include "log.h"
#include "platform/thread.h"

namespace corvane {

namespace {

using nlohmann::json;

class SteadyClock final : public GatewayClock {
 public:
  // Milliseconds since the steady clock's epoch; WaitUntil turns them back into a steady time
  // point, so deadlines built from NowMs line up with it.
  std::int64_t NowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::int64_t deadline_ms,
                 const std::function<bool()>& woken) override {
    const auto deadline = std::chrono::steady_clock::time_point(std::chrono::milliseconds(deadline_ms));
    cv.wait_until(lock, deadline, woken);
  }
};

std::string StringField(const json& o, const char* name) {
  const auto it = o.find(name);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Order matters: status 0 means no reply at all, and the server's own "error" text wins over a
// 404. Anything else, even a 200 without a sessionId, gets the generic text with its code, e.g.
// 500 gives "... could not start the session (500)".
std::string RefusalText(std::int32_t status, const json& reply) {
  if (status == 0) return kGatewayNoInternet;
  if (std::string error = StringField(reply, "error"); !error.empty()) return error;
  if (status == 404) return kGatewayNoPlaySessions;
  return std::string(kGatewayStartFailed) + " (" + std::to_string(status) + ")";
}

}  // namespace

std::shared_ptr<GatewayClock> SteadyGatewayClock() {
  return std::make_shared<SteadyClock>();
}

struct PlayGateway::Reply {
  std::int32_t status = 0;
  json body = json::object();  // an answer that is not an object counts as empty
};

PlayGateway::PlayGateway(std::string website, GatewaySeams seams)
    : website_(std::move(website)), seams_(std::move(seams)) {
  while (!website_.empty() && website_.back() == '/') website_.pop_back();
  if (!seams_.transport) seams_.transport = HttpSend;
  if (!seams_.clock) seams_.clock = SteadyGatewayClock();
  if (!seams_.log) seams_.log = [](std::string_view line) { LogLine(line); };
}

PlayGateway::~PlayGateway() {
  Stop();
}

// Stopping first joins any earlier worker, so only one worker ever runs. The version carries over
// and goes up by one, so it keeps rising across sessions even though the ticket itself is reset.
std::uint64_t PlayGateway::Start(std::function<std::string()> token, std::string console_id) {
  Stop();
  // Set without the lock because no worker is running after Stop; the thread start below makes it
  // visible to the new worker.
  token_ = std::move(token);
  std::uint64_t started = 0;
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t version = ticket_.version;
    ticket_ = PlayTicket{};
    ticket_.state = TicketState::kStarting;
    ticket_.version = version + 1;
    started = ticket_.version;
    stop_ = false;
  }
  worker_ = std::thread([this, id = std::move(console_id)]() mutable {
    platform::set_thread_name("play-gateway");
    Run(std::move(id));
  });
  return started;
}

void PlayGateway::Stop() {
  AskToStop();
  if (worker_.joinable()) worker_.join();
}

void PlayGateway::AskToStop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
}

PlayTicket PlayGateway::Ticket() const {
  std::lock_guard lock(mutex_);
  return ticket_;
}

// The version goes up even when change alters nothing, so readers compare versions rather than
// contents.
void PlayGateway::Publish(const std::function<void(PlayTicket&)>& change) {
  std::lock_guard lock(mutex_);
  change(ticket_);
  ++ticket_.version;
}

PlayGateway::Reply PlayGateway::Post(const std::string& name, const std::string& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = website_ + "/api/public/launcher/v1/" + name;
  request.headers = {"Authorization: Bearer " + token_(), "Content-Type: application/json"};
  request.body = body;
  const HttpResponse response = seams_.transport(request);
  Reply reply;
  reply.status = response.status;
  // Parsing without exceptions: a body that is invalid or not an object leaves the empty object,
  // so every StringField on it yields "".
  json parsed = json::parse(response.body, nullptr, false);
  if (parsed.is_object()) reply.body = std::move(parsed);
  return reply;
}

void PlayGateway::Run(std::string console_id) {
  const Reply start = Post("start", CompactJson(json{{"console", console_id}}));
  const std::string session_id = StringField(start.body, "sessionId");
  if (start.status != 200 || session_id.empty()) {
    const std::string text = RefusalText(start.status, start.body);
    Log("Play session refused: " + text);
    Publish([&](PlayTicket& t) {
      t.state = TicketState::kRefused;
      t.message = text;
    });
    return;
  }
  Log("Play session " + session_id + " started");
  Publish([&](PlayTicket& t) {
    t.state = TicketState::kActive;
    t.session_id = session_id;
    t.ticket = StringField(start.body, "ticket");
    t.inbox = StringField(start.body, "inbox");
    t.console = StringField(start.body, "console");
  });
  RunKeepAlive(session_id);
}

void PlayGateway::RunKeepAlive(const std::string& session_id) {
  GatewayClock& clock = *seams_.clock;
  const std::string body = CompactJson(json{{"sessionId", session_id}});
  std::int64_t last_good_ms = clock.NowMs();
  std::int64_t wait_ms = kHeartbeatEveryMs;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // Only the wait holds the lock; Post runs without it, so Ticket and AskToStop never block on
      // the network.
      clock.WaitUntil(lock, wake_, clock.NowMs() + wait_ms, [this] { return stop_; });
      if (stop_) break;
    }
    const Reply beat = Post("heartbeat", body);
    if (beat.status != 200) {
      Log("Heartbeat failed (" + std::to_string(beat.status) + ")");
      // Grace runs from the last "active" reply. With instant requests and a success at 0 s,
      // failures at 60, 80, ..., 160 s retry every 20 s, and the one at 180 s exceeds 170 s, which
      // ends the session.
      if (clock.NowMs() - last_good_ms <= kHeartbeatGraceMs) {
        wait_ms = kHeartbeatRetryMs;
        continue;
      }
      // Lost: the website has given the console away by now, so there is
      // nothing to end.
      Publish([](PlayTicket& t) {
        t.state = TicketState::kEnded;
        t.ended_by_service = true;
        t.end_reason = kGatewayDisconnected;
      });
      return;
    }
    // Any status other than "active", a missing one included, ends the session; an empty endReason
    // falls back to that status text.
    const std::string status = StringField(beat.body, "status");
    if (status == "active") {
      last_good_ms = clock.NowMs();
      wait_ms = kHeartbeatEveryMs;
      continue;
    }
    std::string reason = StringField(beat.body, "endReason");
    Log("Play session ended by the website: " + reason);
    if (reason.empty()) reason = status;
    Publish([&](PlayTicket& t) {
      t.state = TicketState::kEnded;
      t.ended_by_service = true;
      t.end_reason = reason;
    });
    return;
  }
  // Reached only through the stop break, never after a refusal or an ended session.
  End(session_id);
}

void PlayGateway::End(const std::string& session_id) {
  GatewayClock& clock = *seams_.clock;
  const std::string body = CompactJson(json{{"sessionId", session_id}});
  std::int32_t status = 0;
  for (int attempt = 1; attempt <= kEndAttempts; ++attempt) {
    if (attempt > 1) {
      // The stop flag is already set, so only the clock ends this wait.
      std::unique_lock lock(mutex_);
      clock.WaitUntil(lock, wake_, clock.NowMs() + kEndRetryMs, [] { return false; });
    }
    status = Post("end", body).status;
    // Only status 0, meaning no reply, is retried: any HTTP answer, even an error, counts as
    // delivered. That allows up to three attempts, 2 s apart.
    if (status != 0) break;
  }
  Log("Play session ended (" + std::to_string(status) + ")");
  // end_reason is left as it was; ended_by_service false marks the launcher's own end.
  Publish([](PlayTicket& t) {
    t.state = TicketState::kEnded;
    t.ended_by_service = false;
  });
}

}  // namespace corvane
