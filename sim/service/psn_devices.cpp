/*
 * Answers two PSN GET endpoints once the OAuth side accepts the request's access token. The
 * console list is built from the configured consoles, skipping PS4 entries, and the server-address
 * endpoint returns push_server_ as the push server's name. For both endpoints, any query other
 * than the exact one expected gets a 400.
 */
#include "psn_devices.h"

#include <nlohmann/json.hpp>

namespace service_sim {

namespace {

using nlohmann::json;

constexpr const char* kClients =
    "/api/cloudAssistedNavigation/v2/users/me/clients?platform=PS5&includeFields=device&limit=10&offset=0";
constexpr const char* kServerAddress = "/np/serveraddr?version=2.1&fields=keepAliveStatus&keepAliveStatusType=3";

Reply Refuse(int status, const std::string& why) {
  return JsonReply(status, json{{"error", {{"message", why}}}}.dump(), why);
}

}  // namespace

PsnDevices::PsnDevices(const PsnOptions& options, const Faults& faults, const PsnOAuth& oauth)
    : options_(options), faults_(faults), oauth_(oauth) {}

std::optional<Reply> PsnDevices::Handle(const Request& request) {
  // The path is matched without its query; afterwards the full target is compared with the exact
  // expected string.
  const std::string path = request.target.substr(0, request.target.find('?'));
  const bool list = path == "/api/cloudAssistedNavigation/v2/users/me/clients";
  if (!list && path != "/np/serveraddr") return std::nullopt;
  if (request.method != "GET") return Refuse(405, "GET only");
  if (!oauth_.Authorized(request)) return Refuse(401, "no valid PSN access token");
  if (!list) {
    if (request.target != kServerAddress) return Refuse(400, "query not as expected: " + request.target);
    return JsonReply(200, json{{"fqdn", push_server_}, {"keepAliveStatus", {{"type", 3}}}}.dump(), "push server");
  }
  if (request.target != kClients) return Refuse(400, "query not as expected: " + request.target);
  if (request.Header("accept-language") != "jp") return Refuse(400, "Accept-Language not jp");
  // The psn-list fault value "401" refuses the list, and "no-duid" removes duid from every entry.
  const std::optional<std::string> fault = faults_.Value("psn-list");
  if (fault == "401") return Refuse(401, "psn-list=401 fault");
  json clients = json::array();
  for (const PsnConsole& console : options_.consoles) {
    if (console.ps4) continue;
    // Every console offers remoteStart; remotePlay is added only when that console has it enabled.
    json features = json::array({"remoteStart"});
    if (console.remote_play) features.push_back("remotePlay");
    json client = {{"duid", console.duid},
                   {"platform", "PS5"},
                   {"device", {{"name", console.name}, {"enabledFeatures", features}, {"storage", json::object()}}}};
    if (fault == "no-duid") client.erase("duid");
    clients.push_back(client);
  }
  // totalResults counts only the consoles listed, so two PS5 consoles and one PS4 give 2.
  return JsonReply(200, json{{"clients", clients}, {"totalResults", clients.size()}}.dump(),
                   std::to_string(clients.size()) + " PS5");
}

}  // namespace service_sim
