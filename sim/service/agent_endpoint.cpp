/*
 * Checks the console agent's heartbeat report. Handle claims every /api/public/ path but answers
 * only a POST to the heartbeat path. It requires the bearer agent token, a JSON content type and a
 * body that CheckReportBody accepts before applying any agent fault or giving the real answer,
 * which lists the reported ids the website does not know.
 */
#include "agent_endpoint.h"

#include <nlohmann/json.hpp>

namespace service_sim {

namespace {

using nlohmann::json;

// Exactly 12 characters, each a digit or an upper-case A to F, so "0a1b2c3d4e5f" fails on case.
bool IsConsoleId(const std::string& id) {
  if (id.size() != 12) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

// Returns the first broken rule in this order, so a body with several problems names only the
// earliest.
std::string CheckReportBody(const std::string& body) {
  const json value = json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return "not a JSON object";
  if (value.size() != 2 || !value.contains("complete") || !value.contains("consoles")) {
    return "keys other than complete and consoles";
  }
  if (value["complete"] != true) return "complete is not true";
  if (!value["consoles"].is_array()) return "consoles is not an array";
  for (const json& entry : value["consoles"]) {
    if (!entry.is_object() || entry.size() != 3 || !entry.contains("identifier") || !entry.contains("name") ||
        !entry.contains("online")) {
      return "an entry without exactly identifier, name and online";
    }
    if (!entry["identifier"].is_string() || !IsConsoleId(entry["identifier"].get<std::string>())) {
      return "an identifier that is not 12 upper-case hexadecimal digits";
    }
    if (!entry["name"].is_string() || !entry["online"].is_boolean()) return "a name or online of the wrong type";
  }
  // Compact, keys in sorted order: exactly how the value writes itself back.
  if (value.dump() != body) return "not compact with sorted keys";
  return "";
}

AgentEndpoint::AgentEndpoint(std::string agent_token, std::set<std::string> known, const Faults& faults)
    : token_(std::move(agent_token)), known_(std::move(known)), faults_(faults) {}

std::optional<Reply> AgentEndpoint::Handle(const Request& request) const {
  const std::string path = request.target.substr(0, request.target.find('?'));
  if (path.rfind("/api/public/", 0) != 0) return std::nullopt;
  // Any other path under /api/public/, or any method other than POST, gets 404 with an empty
  // error.
  if (path != "/api/public/agent/v1/heartbeat" || request.method != "POST") {
    return JsonReply(404, R"({"error":""})", "not offered");
  }
  // An empty configured token refuses every request, whatever header is sent.
  if (token_.empty() || request.Header("authorization") != "Bearer " + token_) {
    return JsonReply(401, R"({"error":"Unknown agent token."})", "bad agent token");
  }
  if (request.Header("content-type") != "application/json") {
    return JsonReply(400, R"({"error":"Send JSON."})", "bad content type");
  }
  if (const std::string why = CheckReportBody(request.body); !why.empty()) {
    return JsonReply(400, R"({"error":"Malformed report."})", "bad body: " + why);
  }
  // Faults apply only after every check has passed, so a malformed report still gets its 400.
  if (const auto kind = faults_.Value("agent")) {
    if (*kind == "500") return Reply{500, "", "text/plain", "agent=500"};
    if (*kind == "404") return Reply{404, "", "text/plain", "agent=404"};
    return JsonReply(403, R"({"error":"This agent token was revoked."})", "agent=error");
  }
  // Parsing with exceptions cannot throw here, because CheckReportBody has already accepted the
  // same text.
  const json report = json::parse(request.body);
  json unknown = json::array();
  int online = 0;
  for (const json& entry : report["consoles"]) {
    if (entry["online"] == true) ++online;
    const std::string id = entry["identifier"];
    // With no known ids configured, nothing is reported as unknown; an unknown id that appears
    // twice is listed once per entry.
    if (!known_.empty() && known_.count(id) == 0) unknown.push_back(id);
  }
  const json reply = {{"ok", true}, {"unknown", unknown}};
  return JsonReply(200, reply.dump(),
                   "consoles " + std::to_string(report["consoles"].size()) + " online " + std::to_string(online));
}

}  // namespace service_sim
