/*
 * Talks to an account backend over HTTP through a replaceable transport: password or saved-session
 * sign-in, a token refresh with profile reload, a one-time-code sign-in and sign-out. SignIn,
 * Restore and Refresh mark the state busy through Begin under mutex_, then hand the work to a
 * single worker thread. The worker calls Exchange for tokens and LoadProfile for the profile and
 * picture, then publishes the result into state_ under the mutex, and each change bumps
 * state_.version. Tokens, request bodies and headers are wiped as soon as a step no longer needs
 * them.
 */
#include "account_client.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include "json_text.h"
#include "log.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "secret_files.h"
#include "wipe.h"

namespace corvane {

namespace {

using nlohmann::json;

constexpr const char* kNoInternet = "No internet connection to the CORVANE server.";
constexpr std::int64_t kDefaultLifetimeS = 3600;
constexpr std::int64_t kShortestLifetimeS = 61;  // anything below counts as the default
constexpr double kLongestLifetimeS = 365.0 * 24 * 3600;
// Five minutes: FreshAccessToken reuses the held token only while more than this is left.
constexpr std::int64_t kFreshForMs = 300000;
// 4 MiB; a downloaded picture of this size or larger is discarded.
constexpr std::size_t kPictureLimit = 4194304;

// Removes every trailing slash, so "base//" becomes "base" and the paths appended later start with
// a single "/".
std::string TrimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The refusal texts of the token requests.
std::string TokenErrorText(int status, const json& answer) {
  // Status 0 stands for a transport failure, so no answer text is read.
  if (status == 0) return kNoInternet;
  const std::string code = JsonStringField(answer, "error_code");
  // Known codes come first, then the server's own msg or error_description, then a generic text
  // with the status; for example, 500 with none of these gives "Sign-in failed (500).".
  if (code == "invalid_credentials" || JsonStringField(answer, "error") == "invalid_grant")
    return "Wrong email or password.";
  if (code == "email_not_confirmed") return "Confirm your email first (check your inbox).";
  if (code == "user_banned") return "This account is suspended. Contact CORVANE.";
  if (std::string msg = JsonStringField(answer, "msg"); !msg.empty()) return msg;
  if (std::string d = JsonStringField(answer, "error_description"); !d.empty()) return d;
  return "Sign-in failed (" + std::to_string(status) + ").";
}

// The refresh-token exchange's body; the token is wiped.
std::string RefreshBody(std::string& token) {
  // The token is copied into the JSON before being wiped; WipeJsonStrings then clears that copy,
  // leaving the token only in the returned text.
  json body = {{"refresh_token", token}};
  Wipe(token);
  std::string text = CompactJson(body);
  WipeJsonStrings(body);
  return text;
}

void WipeHeaders(std::vector<std::string>& headers) {
  for (auto& h : headers) Wipe(h);
}

}  // namespace

// One token exchange's outcome; the destructor wipes both tokens, so they live on only where
// StoreTokensLocked copied them.
struct AccountClient::TokenAnswer {
  int status = 0;
  std::string error;  // empty on success
  std::string access_token;
  std::string refresh_token;
  std::int64_t lifetime_ms = 0;
  std::string user_id;
  std::string email;

  ~TokenAnswer() {
    Wipe(access_token);
    Wipe(refresh_token);
  }
};

struct AccountClient::Profile {
  std::string error;  // empty when loaded
  std::string display_name;
  std::string avatar_url;
  std::shared_ptr<const std::vector<std::uint8_t>> picture;
};

AccountClient::AccountClient(AccountConfig config, AccountSeams seams)
    : config_(std::move(config)), seams_(std::move(seams)) {
  config_.base = TrimSlashes(config_.base);
  if (!seams_.transport) seams_.transport = HttpSend;
  // The steady clock never goes back, so expiry comparisons are not disturbed by changes to the
  // wall clock.
  if (!seams_.now_ms)
    seams_.now_ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  if (!seams_.log) seams_.log = [](std::string_view line) { LogLine(line); };
}

AccountClient::~AccountClient() {
  // Joins first, so no worker writes the tokens while they are wiped.
  Join();
  std::lock_guard lock(mutex_);
  Wipe(access_token_);
  Wipe(refresh_token_);
}

std::string AccountClient::MissingConfiguration() const {
  if (config_.base.empty()) return kNoAccountServer;
  if (config_.key.empty()) return kNoAccountKey;
  return {};
}

AccountState AccountClient::State() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// The API key goes on every request; a bearer token adds Authorization and Accept, and json_body
// adds Content-Type.
std::vector<std::string> AccountClient::Headers(const std::string& token, bool json_body) const {
  std::vector<std::string> h{"apikey: " + config_.key};
  if (!token.empty()) {
    h.push_back("Authorization: Bearer " + token);
    h.push_back("Accept: application/json");
  }
  if (json_body) h.push_back("Content-Type: application/json");
  return h;
}

bool AccountClient::Begin(bool restoring) {
  // Must be called with mutex_ held. While an operation is busy, a second one is refused;
  // otherwise the error clears and version moves, so the screens notice the busy state.
  if (state_.busy) return false;
  state_.busy = true;
  state_.restoring = restoring;
  state_.error.clear();
  state_.version++;
  return true;
}

void AccountClient::StartWorker(std::function<void()> work) {
  // Joins the previous worker first, so at most one worker thread exists; a finished worker
  // returns at once, while a running one blocks the caller.
  Join();
  worker_ = std::thread([work = std::move(work)] {
    platform::set_thread_name("account");
    work();
  });
}

void AccountClient::Join() {
  if (worker_.joinable()) worker_.join();
}

std::string AccountClient::SignIn(const std::string& email, const std::string& password) {
  if (std::string missing = MissingConfiguration(); !missing.empty()) return missing;
  {
    std::lock_guard lock(mutex_);
    // While another operation runs, nothing starts, and the empty result reports no reason the
    // user could act on.
    if (!Begin(false)) return {};
  }
  // The password lives on only in text, which Exchange wipes after copying it into the request;
  // the JSON copies are wiped here.
  json body = {{"email", email}, {"password", password}};
  std::string text = CompactJson(body);
  WipeJsonStrings(body);
  StartWorker([this, text = std::move(text)]() mutable { RunSignIn(Kind::kPassword, std::move(text)); });
  return {};
}

bool AccountClient::Restore() {
  if (!MissingConfiguration().empty() || !config_.vault) return false;
  std::string token = LoadSecretString(config_.session_path, kSessionFile.description, *config_.vault);
  // Returns false without starting when the address, key or vault is missing, or when session.dat
  // holds no token.
  if (token.empty()) return false;
  std::string text = RefreshBody(token);
  {
    std::lock_guard lock(mutex_);
    if (!Begin(true)) {
      // The refresh body already holds the token, so it is wiped when a running operation blocks
      // the start.
      Wipe(text);
      return false;
    }
  }
  StartWorker([this, text = std::move(text)]() mutable { RunSignIn(Kind::kRestore, std::move(text)); });
  return true;
}

bool AccountClient::Refresh() {
  {
    std::lock_guard lock(mutex_);
    if (!state_.signed_in || state_.busy) return false;
    // Begin cannot refuse here, because busy was just checked under the same lock.
    Begin(false);
  }
  StartWorker([this] { RunRefresh(); });
  return true;
}

AccountClient::TokenAnswer AccountClient::Exchange(const std::string& path, std::string& body) {
  HttpRequest request{"POST", config_.base + path, Headers({}, true), body};
  // body is a reference, so the caller's copy is wiped as soon as it has gone into the request.
  Wipe(body);
  HttpResponse response = seams_.transport(request);
  Wipe(request.body);
  WipeHeaders(request.headers);
  TokenAnswer a;
  a.status = response.status;
  // Parsed without exceptions: an unreadable body becomes a discarded value, which the 200 branch
  // reports as an unreadable answer.
  json answer = json::parse(response.body, nullptr, false);
  Wipe(response.body);
  if (response.status != 200) {
    a.error = TokenErrorText(response.status, answer);
  } else {
    a.access_token = JsonStringField(answer, "access_token");
    a.refresh_token = JsonStringField(answer, "refresh_token");
    const auto user = answer.is_object() ? answer.find("user") : answer.end();
    if (answer.is_object() && user != answer.end()) {
      a.user_id = JsonStringField(*user, "id");
      a.email = JsonStringField(*user, "email");
    }
    // expires_in 3600 gives 3600000 ms; a value of 30 is below 61, so the 3600 default stays; 1e12
    // is capped at 31536000 s.
    std::int64_t lifetime = kDefaultLifetimeS;
    if (answer.is_object()) {
      const auto e = answer.find("expires_in");
      // Read as a double and capped, so no answer's number overflows the clock.
      if (e != answer.end() && e->is_number() && e->get<double>() >= kShortestLifetimeS)
        lifetime = static_cast<std::int64_t>(std::min(e->get<double>(), kLongestLifetimeS));
    }
    a.lifetime_ms = lifetime * 1000;
    // An error set here keeps status 200, so a restore that gets an unreadable answer fails with
    // this text rather than forgetting the session.
    if (answer.is_discarded() || a.access_token.empty() || a.refresh_token.empty())
      a.error = "The CORVANE server sent an unreadable answer.";
  }
  WipeJsonStrings(answer);
  return a;
}

// Ends the operation with an error but keeps signed_in and the tokens, so a failed refresh leaves
// the session in place.
void AccountClient::Fail(const std::string& error) {
  std::lock_guard lock(mutex_);
  state_.error = error;
  state_.busy = false;
  state_.restoring = false;
  state_.version++;
}

void AccountClient::SaveSessionLocked() {
  // Without a vault nothing is saved, so the session lasts only this run.
  if (config_.vault) SaveSecretString(config_.session_path, kSessionFile.description, refresh_token_, *config_.vault);
}

void AccountClient::RunSignIn(Kind kind, std::string body) {
  TokenAnswer a = Exchange(
      kind == Kind::kPassword ? "/auth/v1/token?grant_type=password" : "/auth/v1/token?grant_type=refresh_token", body);
  if (!a.error.empty()) {
    if (kind == Kind::kRestore && a.status != 0 && a.status != 200) {
      // The backend refused the saved session: forget it quietly, so that the
      // form shows without a misleading error. A network failure keeps it.
      std::lock_guard lock(mutex_);
      std::string access = ForgetSessionLocked();
      Wipe(access);
      return;
    }
    Fail(a.error);
    return;
  }
  // The profile is loaded before anything is stored: a profile failure fails the whole sign-in,
  // and the new tokens go with a's destructor.
  Profile p = LoadProfile(a.access_token, a.user_id);
  if (!p.error.empty()) {
    Fail(p.error);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Tokens and session.dat first, then the state; PublishProfileLocked clears busy and bumps
    // version, so the screens see one complete change.
    StoreTokensLocked(a);
    state_.signed_in = true;
    state_.user_id = a.user_id;
    state_.email = a.email;
    state_.error.clear();
    state_.restoring = false;
    PublishProfileLocked(p);
  }
  Log("Signed in to CORVANE AL-SAHIL.");
}

void AccountClient::RunRefresh() {
  // May exchange the refresh token first; an empty or stale token still goes on to the profile
  // request, whose 401 or other error then fails the operation.
  std::string token = FreshAccessToken();
  std::string user_id;
  {
    std::lock_guard lock(mutex_);
    user_id = state_.user_id;
  }
  Profile p = LoadProfile(token, user_id);
  Wipe(token);
  if (!p.error.empty()) {
    Fail(p.error);
    return;
  }
  std::lock_guard lock(mutex_);
  // On success only the profile fields change; signed_in and the email stay as they were.
  PublishProfileLocked(p);
}

void AccountClient::PublishProfileLocked(const Profile& p) {
  state_.display_name = p.display_name;
  state_.avatar_url = p.avatar_url;
  state_.picture = p.picture;
  state_.busy = false;
  state_.version++;
}

void AccountClient::StoreTokensLocked(const TokenAnswer& a) {
  Wipe(access_token_);
  Wipe(refresh_token_);
  access_token_ = a.access_token;
  refresh_token_ = a.refresh_token;
  // Absolute expiry on the steady clock; for example, now 10000 ms with a lifetime of 3600000 ms
  // gives 3610000.
  expiry_ms_ = Now() + a.lifetime_ms;
  SaveSessionLocked();
}

std::string AccountClient::FreshAccessToken() {
  // Held across the exchange, so concurrent callers wait and then find the token just stored
  // instead of spending the refresh token twice.
  std::lock_guard fresh(fresh_mutex_);
  std::string refresh;
  {
    std::lock_guard lock(mutex_);
    // With expiry 3610000 and now 3400000, 210000 ms are left, which is not above 300000, so a
    // refresh runs.
    if (!access_token_.empty() && expiry_ms_ - Now() > kFreshForMs) return access_token_;
    // No refresh token (signed out or never signed in) returns whatever access token is held,
    // possibly empty.
    if (refresh_token_.empty()) return access_token_;
    refresh = refresh_token_;
  }
  std::string text = RefreshBody(refresh);
  TokenAnswer a = Exchange("/auth/v1/token?grant_type=refresh_token", text);
  std::lock_guard lock(mutex_);
  // Signed out meanwhile: the answer belongs to a session that is gone.
  if (!a.error.empty() || refresh_token_.empty()) return access_token_;
  StoreTokensLocked(a);
  return access_token_;
}

AccountClient::Profile AccountClient::LoadProfile(const std::string& token, const std::string& user_id) {
  HttpRequest request{"GET",
                      config_.base + "/rest/v1/profiles?select=display_name,avatar_url&id=eq." + user_id,
                      Headers(token, false),
                      {}};
  const HttpResponse response = seams_.transport(request);
  WipeHeaders(request.headers);
  Profile p;
  // 401 is checked first, so an expired token gets its own message.
  if (response.status == 401) {
    p.error = "Your sign-in expired. Sign in again.";
  } else if (response.status == 0) {
    p.error = kNoInternet;
  } else if (response.status != 200) {
    p.error = "Could not load your account (" + std::to_string(response.status) + ").";
  } else {
    const json rows = json::parse(response.body, nullptr, false);
    // An empty result array is not an error: the name and picture stay empty.
    if (rows.is_array() && !rows.empty()) {
      p.display_name = JsonStringField(rows.front(), "display_name");
      p.avatar_url = JsonStringField(rows.front(), "avatar_url");
    }
    // A picture failure does not fail the profile; p.picture stays null.
    if (!p.avatar_url.empty()) p.picture = LoadPicture(token, user_id, p.avatar_url);
  }
  return p;
}

std::shared_ptr<const std::vector<std::uint8_t>> AccountClient::LoadPicture(const std::string& token,
                                                                            const std::string& user_id,
                                                                            const std::string& avatar) {
  std::string url;
  // A full https address is downloaded as it is; anything else is a storage path under the user's
  // folder, exchanged for a signed link first.
  if (avatar.starts_with("https://")) {
    url = avatar;
  } else {
    // A storage path is only ever the user's own: nothing outside their folder.
    if (user_id.empty() || !avatar.starts_with(user_id + "/") || avatar.find("..") != std::string::npos) return {};
    HttpRequest sign{"POST", config_.base + "/storage/v1/object/sign/avatars/" + avatar, Headers(token, true),
                     CompactJson(json{{"expiresIn", 600}})};
    const HttpResponse answer = seams_.transport(sign);
    WipeHeaders(sign.headers);
    const std::string link =
        answer.status == 200 ? JsonStringField(json::parse(answer.body, nullptr, false), "signedURL") : std::string();
    // The signed link must be a path under the storage API; anything else, including a missing
    // field or a non-200 answer, ends without a picture.
    if (!link.starts_with("/")) {
      Log("Profile picture: no link from storage (" + std::to_string(answer.status) + ").");
      return {};
    }
    url = config_.base + "/storage/v1" + link;
  }
  // The download carries no headers, so neither the API key nor the token goes to the picture's
  // host.
  HttpResponse download = seams_.transport(HttpRequest{"GET", url, {}, {}});
  // A 4194304-byte body is rejected, while 4194303 bytes pass.
  if (download.status != 200 || download.body.size() >= kPictureLimit) {
    Log("Profile picture: download failed (" + std::to_string(download.status) + ").");
    return {};
  }
  return std::make_shared<const std::vector<std::uint8_t>>(download.body.begin(), download.body.end());
}

std::string AccountClient::ForgetSessionLocked() {
  Wipe(refresh_token_);
  // Moved out rather than wiped, so SignOut can still send the logout with it; callers wipe it.
  std::string access = std::move(access_token_);
  access_token_.clear();
  expiry_ms_ = 0;
  // version survives the reset and grows by one, so the screens see a change after state_ is
  // replaced.
  const std::uint64_t version = state_.version;
  state_ = AccountState{};
  state_.version = version + 1;
  if (config_.vault) SaveSecretString(config_.session_path, kSessionFile.description, {}, *config_.vault);
  return access;
}

void AccountClient::SignOut() {
  // Joins first, so a running sign-in cannot store tokens after they have been forgotten.
  Join();
  std::string access;
  {
    std::lock_guard lock(mutex_);
    access = ForgetSessionLocked();
  }
  // No access token was held, so no logout is sent.
  if (access.empty()) return;
  // The answer does not matter and may be slow: nobody waits for it.
  HttpRequest request{"POST", config_.base + "/auth/v1/logout", Headers({}, false), {}};
  request.headers.push_back("Authorization: Bearer " + access);
  Wipe(access);
  // The transport is captured by value, so the thread does not reach into this client, which may
  // be destroyed before the request ends.
  std::thread([transport = seams_.transport, request = std::move(request)]() mutable {
    platform::set_thread_name("account-logout");
    transport(request);
    WipeHeaders(request.headers);
  }).detach();
}

// Runs the verify request on the caller's thread and only saves the refresh token; state_ and the
// held tokens are untouched, so signing in still takes a later Restore.
bool AccountClient::SignInWithCode(std::string& code) {
  if (std::string missing = MissingConfiguration(); !missing.empty()) {
    Wipe(code);
    Log(missing);
    return false;
  }
  json body = {{"type", "magiclink"}, {"token_hash", code}};
  Wipe(code);
  std::string text = CompactJson(body);
  WipeJsonStrings(body);
  HttpRequest request{"POST", config_.base + "/auth/v1/verify", Headers({}, true), std::move(text)};
  HttpResponse response = seams_.transport(request);
  Wipe(request.body);
  json answer = json::parse(response.body, nullptr, false);
  Wipe(response.body);
  // Only a 200 answer carrying a refresh_token counts; the answer's access token is not kept.
  std::string refresh = response.status == 200 ? JsonStringField(answer, "refresh_token") : std::string();
  WipeJsonStrings(answer);
  if (refresh.empty()) {
    Log("The website sign-in link was refused (" + std::to_string(response.status) + ").");
    return false;
  }
  bool saved = false;
  {
    std::lock_guard lock(mutex_);
    // Under mutex_, so this save does not interleave with a worker's session write.
    saved = config_.vault && SaveSecretString(config_.session_path, kSessionFile.description, refresh, *config_.vault);
  }
  Wipe(refresh);
  if (saved) Log("Signed in from the website link.");
  return saved;
}

}  // namespace corvane
