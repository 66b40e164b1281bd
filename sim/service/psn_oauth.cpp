/*
 * Simulates PSN's OAuth endpoints for one configured client and user. Authorize checks the query
 * string exactly, issues a single-use code tied to the redirect address and redirects there. Token
 * exchanges that code, or a refresh token, for a new access token and a new refresh token carrying
 * the same redirect address. All three token tables sit behind mutex_, and Authorized is what
 * other endpoints call to check a bearer token against its expiry.
 */
#include "psn_oauth.h"

#include <nlohmann/json.hpp>

#include "accounts.h"
#include "psn_text.h"
#include "server.h"

namespace service_sim {

namespace {

using nlohmann::json;

constexpr const char* kScope =
    "psn:clientapp referenceDataService:countryConfig.read pushNotification:webSocket.desktop.connect "
    "sessionManager:remotePlaySession.system.update";
constexpr const char* kDevicePrefix = "0000000700410080";

// The text between `from` and the next `to` after it, or nothing.
std::optional<std::string> Between(const std::string& text, const std::string& from, const std::string& to) {
  const std::size_t a = text.find(from);
  if (a == std::string::npos) return std::nullopt;
  // The search for `to` starts after `from`, so with "&duid=" and "&" the value ends at the first
  // ampersand after the duid, not at an earlier one.
  const std::size_t b = text.find(to, a + from.size());
  if (b == std::string::npos) return std::nullopt;
  return text.substr(a + from.size(), b - a - from.size());
}

Reply Refuse(int status, const std::string& error, const std::string& why) {
  return JsonReply(status, json{{"error", error}, {"error_description", why}}.dump(), why);
}

// Makes codes that need their escapes: "+" must come back as "%2B".
std::string NewCode() {
  // Joins two RandomToken pieces with "+", so Token's check that the code comes back
  // percent-encoded (the "+" as %2B) is exercised on every code.
  return "v3." + RandomToken(6) + "+" + RandomToken(6);
}

}  // namespace

PsnOAuth::PsnOAuth(const PsnOptions& options, const Faults& faults) : options_(options), faults_(faults) {}

std::optional<Reply> PsnOAuth::Handle(const Request& request) {
  // Routing ignores the query; a known path with the wrong method gets 405, and an unknown path
  // gets nothing so another handler can try it.
  const std::string path = request.target.substr(0, request.target.find('?'));
  if (path == "/2.0/oauth/authorize") {
    if (request.method != "GET") return JsonReply(405, "{}", "authorize is GET");
    return Authorize(request);
  }
  if (path == "/2.0/oauth/token") {
    if (request.method != "POST") return JsonReply(405, "{}", "token is POST");
    return Token(request);
  }
  return std::nullopt;
}

Reply PsnOAuth::Authorize(const Request& request) {
  const std::size_t q = request.target.find('?');
  const std::string query = q == std::string::npos ? "" : request.target.substr(q + 1);
  const auto client_id = Between(query, "&client_id=", "&redirect_uri=");
  const auto redirect = Between(query, "&redirect_uri=", "&scope=");
  const auto duid = Between(query, "&duid=", "&");
  if (!client_id || !redirect || !duid) return Reply{400, "bad authorize query", "text/plain", "parameters missing"};
  // Parameters must arrive in exactly this order, with nothing extra and a trailing "&". Between
  // only pulls out the three variable values, and this rebuild rejects everything else.
  const std::string expected =
      "service_entity=urn:service-entity:psn&response_type=code&client_id=" + *client_id +
      "&redirect_uri=" + *redirect + "&scope=" + PercentEncode(kScope) +
      "&request_locale=en_US&ui=pr&service_logo=ps&layout_type=popup&smcid=remoteplay&prompt=always"
      "&PlatformPrivacyWs1=minimal&duid=" +
      *duid + "&";
  if (query != expected) return Reply{400, "bad authorize query", "text/plain", "query not as expected: " + query};
  if (*client_id != options_.client_id) return Reply{400, "unknown client", "text/plain", "unknown client id"};
  const std::size_t host_end = redirect->find('/', 8);
  if (redirect->rfind("https://", 0) != 0 || host_end == std::string::npos ||
      redirect->substr(host_end) != "/remoteplay/redirect")
    return Reply{400, "bad redirect_uri", "text/plain", "redirect_uri not https .../remoteplay/redirect"};
  // The duid must be the fixed 16-character prefix followed by 32 hex digits passing IsHex's
  // check, 48 characters in all.
  if (duid->rfind(kDevicePrefix, 0) != 0 || !IsHex(duid->substr(16), 32, true))
    return Reply{400, "bad duid", "text/plain", "duid not 0000000700410080 + 32 lower-case hex digits"};
  const std::string code = NewCode();
  {
    std::lock_guard lock(mutex_);
    // The code remembers its redirect address so Token can demand the same redirect_uri when the
    // code is exchanged.
    codes_[code] = *redirect;
  }
  const std::string location = *redirect + "?code=" + PercentEncode(code) + "&cid=" + RandomUuid4();
  PrintLine("psn code for " + options_.online_id + ": " + code);
  Reply reply{302, "<a href=\"" + location + "\">Continue</a>", "text/html", "sign-in page"};
  reply.headers["Location"] = location;
  return reply;
}

Reply PsnOAuth::Token(const Request& request) {
  // The psn-token fault answers before any other check: "401" refuses the client, and any other
  // value refuses the grant.
  if (const auto status = faults_.Value("psn-token"))
    return *status == "401" ? Refuse(401, "invalid_client", "psn-token=401 fault")
                            : Refuse(400, "invalid_grant", "psn-token=400 fault");
  if (request.Header("authorization") != "Basic " + Base64(options_.client_id + ":" + options_.client_secret))
    return Refuse(401, "invalid_client", "wrong Basic client authorization");
  if (request.Header("content-type") != "application/x-www-form-urlencoded")
    return Refuse(400, "invalid_request", "content type not application/x-www-form-urlencoded");
  const std::string& body = request.body;
  std::string field;
  bool by_code = false;
  if (body.rfind("grant_type=authorization_code&code=", 0) == 0) {
    by_code = true;
    field = "grant_type=authorization_code&code=";
  } else if (body.rfind("grant_type=refresh_token&refresh_token=", 0) == 0) {
    field = "grant_type=refresh_token&refresh_token=";
  } else {
    return Refuse(400, "unsupported_grant_type", "body begins with neither grant");
  }
  const std::size_t scope_at = body.find("&scope=", field.size());
  if (scope_at == std::string::npos) return Refuse(400, "invalid_request", "no scope");
  const std::string encoded = body.substr(field.size(), scope_at - field.size());
  const auto value = PercentDecode(encoded);
  // Decoding and re-encoding must give back the same text, so the value must be encoded exactly as
  // PercentEncode would encode it; a code sent with a raw "+" fails here.
  if (!value || PercentEncode(*value) != encoded)
    return Refuse(400, "invalid_request", "grant value not percent-encoded as expected: " + encoded);
  std::string redirect;
  {
    std::lock_guard lock(mutex_);
    // by_code picks the table. The entry is removed before the rest of the body is checked, so a
    // request refused below has still used up its code or refresh token.
    auto& table = by_code ? codes_ : refresh_;
    const auto it = table.find(*value);
    if (it == table.end()) return Refuse(400, "invalid_grant", by_code ? "unknown code" : "unknown refresh token");
    redirect = it->second;
    // Codes and refresh tokens work once: the answer carries the next.
    table.erase(it);
  }
  // The body must end with the scope and the redirect address the code was issued for, both
  // percent-encoded, followed by a trailing "&".
  const std::string rest = "&scope=" + PercentEncode(kScope) + "&redirect_uri=" + PercentEncode(redirect) + "&";
  if (body.substr(scope_at) != rest) return Refuse(400, "invalid_request", "scope or redirect_uri not as expected");
  const std::string access = RandomToken(24);
  const std::string refresh = RandomToken(16);
  {
    std::lock_guard lock(mutex_);
    // The new refresh token inherits the redirect address, so a later refresh grant must repeat
    // the same redirect_uri.
    refresh_[refresh] = redirect;
    // The expiry is fixed at issue time; with expires_in 3600 the token passes Authorized for one
    // hour from this call.
    access_[access] = Clock::now() + std::chrono::seconds(options_.expires_in);
  }
  const json answer = {{"access_token", access},   {"token_type", "bearer"}, {"expires_in", options_.expires_in},
                       {"refresh_token", refresh}, {"scope", kScope},        {"id_token", RandomToken(8)}};
  return JsonReply(200, answer.dump(),
                   std::string("tokens for ") + options_.online_id + " by " + (by_code ? "code" : "refresh token"));
}

bool PsnOAuth::Authorized(const Request& request) const {
  const std::string header = request.Header("authorization");
  if (header.rfind("Bearer ", 0) != 0) return false;
  std::lock_guard lock(mutex_);
  // Skips the 7 characters of "Bearer ". An expired token stays in the table but no longer passes.
  const auto it = access_.find(header.substr(7));
  return it != access_.end() && it->second > Clock::now();
}

void PsnOAuth::ExpireAccessTokens() {
  std::lock_guard lock(mutex_);
  // Refresh tokens are kept, so a client can still get a new access token through a refresh grant
  // after this.
  access_.clear();
}

}  // namespace service_sim
