/*
 * Reports an owner's local consoles to the website from a short-lived worker thread. AgentTick
 * paces reports once play is idle, and ReportConsoles starts at most one worker at a time. The
 * worker takes copies of the list, address and token, posts the JSON body, and logs console ids
 * the website does not know, or a failure text. busy_ under the mutex is the only state the main
 * thread and the worker share. The worker's last step clears it, which lets the next report start.
 */
#include "console_agent.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "json_text.h"
#include "log.h"
#include "platform/thread.h"
#include "wipe.h"

namespace corvane {

namespace {

using nlohmann::json;

// The first report goes out this long after the agent first finds itself
// idle, the later ones a full interval apart.
constexpr std::int64_t kReportEveryMs = 60000;
// With the first-report shift in AgentTick: first idle at 100000 ms puts the last report at 80000,
// so the first goes out at 140000 and the later ones every 60000.
constexpr std::int64_t kFirstReportAfterMs = 40000;

std::string FailureText(const HttpResponse& r) {
  // A status of 0 means the request never got an answer.
  if (r.status == 0) return "No internet connection to the CORVANE server.";
  // Parsing without exceptions: a body that is not JSON just fails the object check.
  const json reply = json::parse(r.body, nullptr, false);
  if (reply.is_object()) {
    const auto e = reply.find("error");
    // The server's own non-empty error text wins over the status-based texts below.
    if (e != reply.end() && e->is_string() && !e->get_ref<const std::string&>().empty()) return e->get<std::string>();
  }
  if (r.status == 404) return "The CORVANE website does not offer play sessions yet. Update the website.";
  return "report failed (" + std::to_string(r.status) + ")";
}

}  // namespace

std::string AgentReportBody(const std::vector<AgentConsole>& consoles) {
  json list = json::array();
  for (const auto& c : consoles) list.push_back({{"identifier", c.identifier}, {"name", c.name}, {"online", c.online}});
  return CompactJson(json{{"complete", true}, {"consoles", std::move(list)}});
}

ConsoleAgent::ConsoleAgent(HttpTransport transport, std::function<void(std::string_view)> log)
    : transport_(transport ? std::move(transport) : HttpSend), log_(std::move(log)) {
  if (!log_) log_ = [](std::string_view line) { LogLine(line); };
}

ConsoleAgent::~ConsoleAgent() {
  // The worker is joined before the token is wiped.
  Join();
  Wipe(token_);
}

void ConsoleAgent::Configure(std::string website, std::string token) {
  while (!website.empty() && website.back() == '/') website.pop_back();
  website_ = std::move(website);
  Wipe(token_);
  token_ = std::move(token);
}

void ConsoleAgent::AgentTick(std::int64_t now_ms, bool play_idle,
                             const std::function<std::vector<AgentConsole>()>& consoles) {
  if (token_.empty() || !play_idle) return;
  // The tick that first finds the agent idle only sets this time and never reports.
  if (!last_report_ms_) last_report_ms_ = now_ms - (kReportEveryMs - kFirstReportAfterMs);
  if (now_ms - *last_report_ms_ < kReportEveryMs) return;
  last_report_ms_ = now_ms;
  ReportConsoles(consoles());
}

void ConsoleAgent::ReportConsoles(std::vector<AgentConsole> consoles) {
  if (website_.empty() || token_.empty()) return;
  {
    std::lock_guard lock(mutex_);
    // A report still running means this list is dropped and not queued.
    if (busy_) return;
    busy_ = true;
  }
  // Assigning to a std::thread that is still joinable would end the program, so the finished
  // thread is joined first.
  Join();  // the previous report has already ended
  worker_ = std::thread([this, consoles = std::move(consoles), url = website_ + "/api/public/agent/v1/heartbeat",
                         token = token_]() mutable { Report(std::move(consoles), std::move(url), std::move(token)); });
}

void ConsoleAgent::Join() {
  if (worker_.joinable()) worker_.join();
}

void ConsoleAgent::Report(std::vector<AgentConsole> consoles, std::string url, std::string token) {
  platform::set_thread_name("console-agent");
  HttpRequest request{"POST",
                      std::move(url),
                      {"Authorization: Bearer " + token, "Content-Type: application/json"},
                      AgentReportBody(consoles)};
  // The token is wiped once it is in the header; the header is wiped after the send.
  Wipe(token);
  const HttpResponse response = transport_(request);
  Wipe(request.headers.front());
  if (response.status == 200) {
    const json reply = json::parse(response.body, nullptr, false);
    // Only an object can be searched for "unknown"; any other reply counts as having no unknown
    // ids.
    const auto unknown = reply.is_object() ? reply.find("unknown") : reply.end();
    if (reply.is_object() && unknown != reply.end() && unknown->is_array()) {
      for (const auto& id : *unknown)
        if (id.is_string())
          log_("Agent: PS5 " + id.get<std::string>() +
               " is not in the website's console list. Add it in Admin > Consoles with this ID.");
    }
  } else {
    log_("Website agent: " + FailureText(response));
  }
  std::lock_guard lock(mutex_);
  // Cleared last, after all logging, so the next ReportConsoles cannot start while this worker
  // still works.
  busy_ = false;
}

}  // namespace corvane
