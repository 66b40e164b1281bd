/*
 * Serves the launcher's play-session calls under one path prefix. Handle checks the method, the
 * bearer token through the BearerCheck given at construction, the content type and a one-key body,
 * then dispatches to Start, Heartbeat or End. Start records each session with its user in
 * sessions_, and Heartbeat and End look it up by id and owner and mark it ended. The sessions map
 * and the stopping flag share mutex_, and Stop wakes any Start held back by the play-slow fault.
 */
#include "launcher_api.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "accounts.h"
#include "server.h"

namespace service_sim {

namespace {

using nlohmann::json;

constexpr const char* kPath = "/api/public/launcher/v1/";
// The console the website picks when the launcher asks for "any".
constexpr const char* kCloudConsole = "0A1B2C3D4E5F";

}  // namespace

// The body must be a single key holding a non-empty string, written compactly: {"console":"any"}
// passes, {"console": "any"} with a space fails the last check, and {"console":""} fails the one
// before it.
std::string CheckLauncherBody(const std::string& body, const std::string& key) {
  const json value = json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return "not a JSON object";
  if (value.size() != 1 || !value.contains(key)) return "keys other than " + key;
  if (!value[key].is_string() || value[key].get<std::string>().empty()) return key + " is not a non-empty string";
  if (value.dump() != body) return "not compact";
  return "";
}

LauncherApi::LauncherApi(LauncherApiOptions options, BearerCheck bearer, const Faults& faults)
    : options_(std::move(options)), bearer_(std::move(bearer)), faults_(faults) {}

// stopping_ is set under the lock before notifying, so a waiting Start that checks the predicate
// cannot miss the wake-up and sleep out the full delay.
void LauncherApi::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

std::optional<Reply> LauncherApi::Handle(const Request& request) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  if (path.rfind(kPath, 0) != 0) return std::nullopt;
  const std::string name = path.substr(std::char_traits<char>::length(kPath));
  // start takes its value under "console", while heartbeat and end take "sessionId"; any other
  // name, or any method other than POST, gets 404.
  const char* key = name == "start" ? "console" : (name == "heartbeat" || name == "end") ? "sessionId" : nullptr;
  if (!key || request.method != "POST") return JsonReply(404, R"({"error":""})", "not offered");
  const std::optional<std::string> user_id = bearer_(request);
  // The token is checked before the content type and body, so a launcher without a live token
  // always sees 401 first.
  if (!user_id) return JsonReply(401, R"({"error":"Sign in again."})", "no live access token");
  if (request.Header("content-type") != "application/json") {
    return JsonReply(400, R"({"error":"Send JSON."})", "bad content type");
  }
  if (const std::string why = CheckLauncherBody(request.body, key); !why.empty()) {
    return JsonReply(400, R"({"error":"Malformed request."})", "bad body: " + why);
  }
  // This parse cannot throw, because CheckLauncherBody has already parsed the text and found a
  // string under the key.
  const std::string value = json::parse(request.body)[key];
  if (name == "start") return Start(*user_id, value);
  if (name == "heartbeat") return Heartbeat(*user_id, value);
  return End(*user_id, value);
}

Reply LauncherApi::Start(const std::string& user_id, const std::string& console) {
  if (faults_.Has("play-slow")) {
    PrintLine("POST " + std::string(kPath) + "start held back " + std::to_string(options_.slow_ms) + " ms (play-slow)");
    std::unique_lock lock(mutex_);
    // Waits slow_ms or until Stop, whichever comes first; the mutex is released while waiting, so
    // other calls can still proceed.
    wake_.wait_for(lock, std::chrono::milliseconds(options_.slow_ms), [this] { return stopping_; });
  }
  // Session ids are "ps-" plus 16 hex digits. A configured ticket is handed to every session;
  // without one, each session gets a new random ticket.
  const std::string session_id = "ps-" + RandomToken(8);
  const std::string ticket = options_.ticket.empty() ? "tk-" + RandomToken(16) : options_.ticket;
  // The answer names the console actually given: "any" becomes the fixed cloud console, and any
  // other value is echoed back.
  json answer = {{"sessionId", session_id},
                 {"ticket", ticket},
                 {"inbox", options_.inbox},
                 {"console", console == "any" ? std::string(kCloudConsole) : console}};
  // no-session, error, 404 and 503 return before the session is stored, so a later heartbeat for
  // it gets 404. The remaining value, no-ticket, only drops ticket and inbox, and the session is
  // still stored.
  if (const auto kind = faults_.Value("play-start")) {
    if (*kind == "no-session") {
      answer.erase("sessionId");
      return JsonReply(200, answer.dump(), "play-start=no-session");
    }
    if (*kind == "error") {
      return JsonReply(403, R"({"error":"Cloud play is not part of your plan."})", "play-start=error");
    }
    if (*kind == "404") return Reply{404, "", "text/plain", "play-start=404"};
    if (*kind == "503") return JsonReply(503, R"({"message":"down for maintenance"})", "play-start=503");
    answer.erase("ticket");
    answer.erase("inbox");
  }
  {
    std::lock_guard lock(mutex_);
    sessions_[session_id] = Session{user_id, false};
  }
  return JsonReply(200, answer.dump(), "started " + session_id + " for " + console);
}

// The caller holds mutex_. A session owned by another user gives nullptr, the same answer as an
// unknown id.
LauncherApi::Session* LauncherApi::Find(const std::string& user_id, const std::string& session_id) {
  const auto it = sessions_.find(session_id);
  return it == sessions_.end() || it->second.user_id != user_id ? nullptr : &it->second;
}

Reply LauncherApi::Heartbeat(const std::string& user_id, const std::string& session_id) {
  std::lock_guard lock(mutex_);
  Session* session = Find(user_id, session_id);
  if (!session) return JsonReply(404, R"({"error":"Unknown play session."})", "unknown session " + session_id);
  if (session->ended) {
    return JsonReply(200, R"({"endReason":"ended","status":"ended"})", "already ended " + session_id);
  }
  // 500 leaves the session running. ended and expired both mark it ended, so the next heartbeat
  // gets the plain ended answer with endReason "ended" instead of the scripted one.
  if (const auto kind = faults_.Value("play-heartbeat")) {
    if (*kind == "500") return Reply{500, "", "text/plain", "play-heartbeat=500"};
    session->ended = true;
    if (*kind == "ended") {
      return JsonReply(200, R"({"endReason":"admin","status":"ended"})", "play-heartbeat=ended " + session_id);
    }
    return JsonReply(200, R"({"status":"expired"})", "play-heartbeat=expired " + session_id);
  }
  return JsonReply(200, R"({"status":"active"})", "active " + session_id);
}

// An unknown id, or one owned by another user, gives 404, but a second End on the same session
// still answers ok and only the note differs; sessions are never erased from the map.
Reply LauncherApi::End(const std::string& user_id, const std::string& session_id) {
  std::lock_guard lock(mutex_);
  Session* session = Find(user_id, session_id);
  if (!session) return JsonReply(404, R"({"error":"Unknown play session."})", "unknown session " + session_id);
  const bool again = session->ended;
  session->ended = true;
  return JsonReply(200, R"({"ok":true})", (again ? "ended again " : "ended ") + session_id);
}

}  // namespace service_sim
