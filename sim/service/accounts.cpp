/*
 * Serves the account backend's HTTP endpoints from memory. Handle routes a request by path and
 * method, checks the apikey, and passes it to Token, Verify, Logout, Profile, Sign or Download.
 * Token and Verify end in Session, which mints an access token with an expiry and a refresh token.
 * CheckBearer later finds that access token again for Logout, Profile, Sign and the website's own
 * endpoints. The maps of access tokens, refresh tokens and signed links are touched under mutex_,
 * and the Faults object can replace a step's answer with a scripted failure.
 */
#include "accounts.h"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>

namespace service_sim {

namespace {

using nlohmann::json;

// The size the avatar download is resized to under the picture-5mib fault; resize pads a shorter
// picture with zero bytes and cuts a longer one.
constexpr std::size_t kPictureFault = 5 * 1024 * 1024;
// A fixed user id outside the signed-in user's folder, used by the avatar-outside and
// avatar-dotdot faults to point a profile at another user's picture.
const char* const kOtherUser = "00000000-0000-4000-8000-000000000000";

// Parses without exceptions: malformed JSON and any value that is not an object, such as an array
// or a string, both give nullopt.
std::optional<json> ParseObject(const std::string& body) {
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// The object has exactly these keys, each a string.
bool HasExactStrings(const json& value, std::initializer_list<const char*> keys) {
  // Comparing sizes first means an extra key fails even when every named key is present; once this
  // passes, callers can index these keys with operator[] on a const object without meeting a
  // missing key.
  if (value.size() != keys.size()) return false;
  for (const char* key : keys) {
    if (!value.contains(key) || !value[key].is_string()) return false;
  }
  return true;
}

// Maps a signin fault value to the refusal it scripts; "bare", like any other unmatched value,
// falls through to the last line, a 503 with an empty body.
Reply Refusal(const std::string& kind) {
  if (kind == "invalid_credentials")
    return JsonReply(400, R"({"code":400,"error_code":"invalid_credentials","msg":"Invalid login credentials"})");
  if (kind == "invalid_grant")
    return JsonReply(400, R"({"error":"invalid_grant","error_description":"Invalid login credentials"})");
  if (kind == "email_not_confirmed")
    return JsonReply(400, R"({"code":400,"error_code":"email_not_confirmed","msg":"Email not confirmed"})");
  if (kind == "user_banned") return JsonReply(403, R"({"code":403,"error_code":"user_banned","msg":"User is banned"})");
  if (kind == "msg") return JsonReply(422, R"({"code":422,"msg":"Signups are closed for maintenance"})");
  if (kind == "error_description")
    return JsonReply(400, R"({"error":"unsupported","error_description":"Password sign-in is turned off"})");
  return Reply{503, "", "text/plain", "bare refusal"};
}

}  // namespace

// Each random byte becomes two hex digits, high nibble first, so the result is twice as long as
// bytes: RandomToken(16) gives 32 characters, and the byte 0xA7 gives "a7".
std::string RandomToken(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

Accounts::Accounts(AccountOptions options, const Faults& faults) : options_(std::move(options)), faults_(faults) {}

std::optional<Reply> Accounts::Handle(const Request& request) {
  const std::string& t = request.target;
  // The path ends at the first '?'; without one, the whole target is the path and the query is
  // empty.
  const std::size_t q = t.find('?');
  const std::string path = t.substr(0, q);
  const std::string query = q == std::string::npos ? "" : t.substr(q + 1);
  const bool account_path = path.rfind("/auth/v1/", 0) == 0 || path.rfind("/rest/v1/", 0) == 0 ||
                            path.rfind("/storage/v1/", 0) == 0 || path.rfind("/pictures/", 0) == 0;
  // Anything outside the four prefixes is not this backend's, and nullopt leaves the request to
  // the caller.
  if (!account_path) return std::nullopt;

  // Direct picture addresses (avatars given as https addresses) need no key.
  if (path.rfind("/pictures/", 0) == 0) {
    if (request.method != "GET") return JsonReply(405, R"({"message":"GET only"})");
    // Every direct picture address serves the same configured picture; the empty path tells
    // Download to skip the link check.
    return Download("", "");
  }
  // A signed link carries its own permission in its token.
  const std::string sign_prefix = "/storage/v1/object/sign/avatars/";
  // Only a GET whose query starts with "token=" takes this route, and substr(6) drops those six
  // characters so Download gets the token alone; a GET without it falls through to the apikey
  // check and ends in 404.
  if (path.rfind(sign_prefix, 0) == 0 && request.method == "GET" && query.rfind("token=", 0) == 0) {
    return Download(path.substr(sign_prefix.size()), query.substr(6));
  }
  // Every other account path needs the apikey header to equal the configured key, and this is
  // checked before the method or path is looked at.
  if (request.Header("apikey") != options_.apikey) {
    return JsonReply(401, R"({"message":"Invalid API key"})", "missing or wrong apikey");
  }
  if (path == "/auth/v1/token" && request.method == "POST") {
    // The query must be exactly one of the two grants; substr(11) drops "grant_type=", so
    // "grant_type=refresh_token" passes "refresh_token" to Token.
    if (query == "grant_type=password" || query == "grant_type=refresh_token") return Token(request, query.substr(11));
    return JsonReply(400, R"({"error":"unsupported_grant_type"})", "bad grant");
  }
  if (path == "/auth/v1/verify" && request.method == "POST") return Verify(request);
  if (path == "/auth/v1/logout" && request.method == "POST") return Logout(request);
  if (path == "/rest/v1/profiles" && request.method == "GET") return Profile(request, query);
  if (path.rfind(sign_prefix, 0) == 0 && request.method == "POST")
    return Sign(request, path.substr(sign_prefix.size()));
  return JsonReply(404, R"({"message":"no such endpoint"})");
}

// Moves each expiry a second into the past instead of erasing the tokens, so CheckBearer still
// finds them and answers "JWT expired" rather than "JWT invalid".
void Accounts::ExpireAccessTokens() {
  std::lock_guard lock(mutex_);
  for (auto& [token, access] : access_) access.expiry = Clock::now() - std::chrono::seconds(1);
}

const User* Accounts::FindUser(const std::string& id) const {
  for (const User& u : options_.users) {
    if (u.id == id) return &u;
  }
  return nullptr;
}

// Under not-json nothing is minted or stored. Otherwise both tokens are recorded before the reply
// is built, and the body's expires_in is the same lifetime used for the stored expiry.
Reply Accounts::Session(const User& user) {
  if (faults_.Has("not-json")) return Reply{200, "<html><body>maintenance</body></html>", "text/html", "not-json"};
  // Access tokens are 48 hex characters and refresh tokens 32.
  const std::string access = RandomToken(24);
  const std::string refresh = RandomToken(16);
  access_[access] = Access{user.id, Clock::now() + std::chrono::seconds(options_.expires_in)};
  refresh_[refresh] = user.id;
  const json body = {{"access_token", access},
                     {"token_type", "bearer"},
                     {"expires_in", options_.expires_in},
                     {"refresh_token", refresh},
                     {"user", {{"id", user.id}, {"email", user.email}, {"aud", "authenticated"}}}};
  return JsonReply(200, body.dump(), "signed in " + user.email);
}

Reply Accounts::Token(const Request& request, const std::string& grant) {
  // The content type is checked before parsing and before taking the lock, for both grants.
  if (request.Header("content-type") != "application/json") {
    return JsonReply(400, R"({"msg":"Content-Type must be application/json"})", "bad content type");
  }
  const std::optional<json> body = ParseObject(request.body);
  std::lock_guard lock(mutex_);
  // Any grant other than "password" reaching this point is the refresh grant, because Handle
  // passes only those two.
  if (grant == "password") {
    if (!body || !HasExactStrings(*body, {"email", "password"})) {
      return JsonReply(400, R"({"msg":"bad sign-in body"})", "bad body: " + request.body.substr(0, 80));
    }
    // A set signin fault refuses even correct credentials, but only after the body has passed its
    // checks; the note records which refusal was scripted.
    if (const auto kind = faults_.Value("signin")) {
      Reply r = Refusal(*kind);
      r.note = "signin=" + *kind;
      return r;
    }
    // The email and password must both match the same user; if two users share them, the first in
    // the configured order wins.
    for (const User& u : options_.users) {
      if (u.email == (*body)["email"] && u.password == (*body)["password"]) return Session(u);
    }
    return Reply{400, R"({"code":400,"error_code":"invalid_credentials","msg":"Invalid login credentials"})",
                 "application/json", "wrong email or password"};
  }
  if (!body || !HasExactStrings(*body, {"refresh_token"})) {
    return JsonReply(400, R"({"msg":"bad refresh body"})", "bad body");
  }
  // restore-400 refuses before the lookup, so the refresh token is not spent and can still be used
  // once the fault is cleared.
  if (faults_.Has("restore-400")) {
    return JsonReply(400, R"({"code":400,"error_code":"refresh_token_not_found","msg":"Invalid Refresh Token"})",
                     "restore-400");
  }
  const auto it = refresh_.find((*body)["refresh_token"].get<std::string>());
  // A token whose user id is no longer in the configured list is refused like an unknown token,
  // and it is not erased.
  const User* user = it == refresh_.end() ? nullptr : FindUser(it->second);
  if (!user) {
    return JsonReply(400, R"({"code":400,"error_code":"refresh_token_not_found","msg":"Invalid Refresh Token"})",
                     "unknown refresh token");
  }
  refresh_.erase(it);  // each refresh token is used once; the answer carries the next
  return Session(*user);
}

// Every failed check gives the same 400, and the type must be "magiclink". A website code can be
// used once: it is erased from the options after its session is made, so a second use gets 403
// otp_expired.
Reply Accounts::Verify(const Request& request) {
  const std::optional<json> body = ParseObject(request.body);
  if (request.Header("content-type") != "application/json" || !body ||
      !HasExactStrings(*body, {"type", "token_hash"}) || (*body)["type"] != "magiclink") {
    return JsonReply(400, R"({"msg":"bad verify body"})", "bad body");
  }
  std::lock_guard lock(mutex_);
  const auto it = options_.website_codes.find((*body)["token_hash"].get<std::string>());
  const User* user = it == options_.website_codes.end() ? nullptr : FindUser(it->second);
  if (!user) {
    return JsonReply(403, R"({"code":403,"error_code":"otp_expired","msg":"Email link is invalid or has expired"})",
                     "unknown code");
  }
  options_.website_codes.erase(it);
  return Session(*user);
}

// Returns nullopt on success and fills *user_id; on failure *user_id is left untouched. A token
// used at exactly its expiry already counts as expired because of the >= test.
std::optional<Reply> Accounts::CheckBearer(const Request& request, std::string* user_id) {
  const std::string auth = request.Header("authorization");
  const std::string prefix = "Bearer ";
  if (auth.rfind(prefix, 0) != 0) return JsonReply(401, R"({"message":"no bearer token"})", "no bearer");
  std::lock_guard lock(mutex_);
  const auto it = access_.find(auth.substr(prefix.size()));
  if (it == access_.end()) return JsonReply(401, R"({"code":"PGRST301","message":"JWT invalid"})", "unknown token");
  if (Clock::now() >= it->second.expiry) {
    return JsonReply(401, R"({"code":"PGRST301","message":"JWT expired"})", "expired token");
  }
  *user_id = it->second.user_id;
  return std::nullopt;
}

// Drops the reason for a refusal; the caller learns only whether a live token named a user.
std::optional<std::string> Accounts::UserOfBearer(const Request& request) {
  std::string user_id;
  if (CheckBearer(request, &user_id)) return std::nullopt;
  return user_id;
}

// A body is refused before the token is checked. Only the presented access token is removed, with
// substr(7) dropping "Bearer ". Every refresh token of the user goes, but the same user's other
// access tokens stay live until they expire.
Reply Accounts::Logout(const Request& request) {
  if (!request.body.empty()) return JsonReply(400, R"({"msg":"logout takes no body"})", "body on logout");
  std::string user_id;
  if (auto refused = CheckBearer(request, &user_id)) return *refused;
  std::lock_guard lock(mutex_);
  access_.erase(request.Header("authorization").substr(7));
  for (auto it = refresh_.begin(); it != refresh_.end();) {
    it = it->second == user_id ? refresh_.erase(it) : std::next(it);
  }
  return Reply{204, "", "application/json", "signed out " + user_id};
}

// Either fault overrides the stored avatar. A "SELF" prefix is replaced by the origin, so
// "SELF/pictures/face.png" becomes the origin followed by "/pictures/face.png", which Handle
// serves without a key.
std::string Accounts::AvatarOf(const User& user) const {
  if (faults_.Has("avatar-outside")) return std::string(kOtherUser) + "/face.png";
  if (faults_.Has("avatar-dotdot")) return user.id + "/../" + kOtherUser + "/face.png";
  if (user.avatar.rfind("SELF", 0) == 0) return options_.origin + user.avatar.substr(4);
  return user.avatar;
}

// profile-401 answers before the token is looked at.
Reply Accounts::Profile(const Request& request, const std::string& query) {
  if (faults_.Has("profile-401"))
    return JsonReply(401, R"({"code":"PGRST301","message":"JWT expired"})", "profile-401");
  std::string user_id;
  if (auto refused = CheckBearer(request, &user_id)) return *refused;
  if (request.Header("accept") != "application/json") return JsonReply(406, R"({"message":"Accept"})", "bad accept");
  // The query must begin with exactly this text, and the user id is everything after "id=eq."; an
  // unknown id and another user's id both give 200 with an empty array.
  const std::string prefix = "select=display_name,avatar_url&id=eq.";
  if (query.rfind(prefix, 0) != 0) return JsonReply(400, R"({"message":"bad query"})", "bad query: " + query);
  json rows = json::array();
  // Row-level security: a user reads only their own profile.
  if (const User* user = FindUser(query.substr(prefix.size())); user && user->id == user_id) {
    rows.push_back({{"display_name", user->display_name}, {"avatar_url", AvatarOf(*user)}});
  }
  return JsonReply(200, rows.dump(), "rows " + std::to_string(rows.size()));
}

// Checks run in this order: a live bearer token, a body of exactly {"expiresIn":600}, a path
// inside the caller's own folder with no "..", then a path equal to the user's stored avatar. An
// https or SELF avatar never equals such a path, so those users get 404.
Reply Accounts::Sign(const Request& request, const std::string& path) {
  std::string user_id;
  if (auto refused = CheckBearer(request, &user_id)) return *refused;
  const std::optional<json> body = ParseObject(request.body);
  if (request.Header("content-type") != "application/json" || !body || body->size() != 1 ||
      !body->contains("expiresIn") || (*body)["expiresIn"] != 600) {
    return JsonReply(400, R"({"message":"bad sign body"})", "bad body: " + request.body.substr(0, 80));
  }
  if (path.rfind(user_id + "/", 0) != 0 || path.find("..") != std::string::npos) {
    return JsonReply(400, R"({"message":"path outside the user's folder"})", "refused avatar path " + path);
  }
  const User* user = FindUser(user_id);
  if (!user || user->avatar != path) {
    return JsonReply(404, R"({"statusCode":"404","error":"not_found","message":"Object not found"})", "no object");
  }
  // Each call mints a new token, and earlier tokens for the same path stay in links_.
  const std::string token = RandomToken(16);
  std::lock_guard lock(mutex_);
  links_[token] = path;
  const json reply = {{"signedURL", "/object/sign/avatars/" + path + "?token=" + token}};
  return JsonReply(200, reply.dump(), "signed " + path);
}

// An empty path is a direct picture and skips the token check. Otherwise the token must be one
// Sign gave out for this exact path; tokens are never erased, so one link can be downloaded any
// number of times.
Reply Accounts::Download(const std::string& path, const std::string& token) {
  if (!path.empty()) {
    std::lock_guard lock(mutex_);
    const auto it = links_.find(token);
    if (it == links_.end() || it->second != path) {
      return JsonReply(400, R"({"message":"invalid signature"})", "bad link token");
    }
  }
  std::string picture = options_.picture;
  if (faults_.Has("picture-5mib")) picture.resize(kPictureFault, '\0');
  return Reply{200, std::move(picture), "image/png", "picture"};
}

}  // namespace service_sim
