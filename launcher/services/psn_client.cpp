/*
 * Keeps a PlayStation Network access token available by exchanging either a pasted authorization
 * code or a saved refresh token at the token endpoint. Start loads the refresh token from the
 * vault and sets the woken flag so the first Step runs at once. WorkerMain then calls Step
 * whenever Wake, SubmitPasted or the periodic timeout lets it through. Step copies what it needs
 * under the mutex, sends the request without the lock, and applies the answer only if generation_
 * is unchanged, so a SignOut in between makes it discard the answer. Refresh tokens are written
 * with a prefix through SavePsnFile, and every buffer holding a secret is wiped after use.
 */
#include "psn_client.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include "json_text.h"
#include "log.h"
#include "platform/clock.h"
#include "platform/open_address.h"
#include "platform/thread.h"
#include "secret_files.h"
#include "wipe.h"

namespace corvane {

namespace {

using nlohmann::json;

// Marks a saved refresh token as usable; Start treats stored text without this prefix as an old
// sign-in and logs kPsnOldSignIn instead of loading it.
constexpr std::string_view kFilePrefix = "v2:";
// expires_in is read as a double and capped, so no answer overflows the clock.
constexpr double kLongestLifetimeS = 365.0 * 24 * 3600;

// Returns whole seconds, or 0 when expires_in is missing or not a number; e.g. 3599.7 becomes 3599
// and a negative value becomes 0, so the expiry is never set before now.
std::int64_t LifetimeSeconds(const json& j) {
  const auto it = j.find("expires_in");
  if (it == j.end() || !it->is_number()) return 0;
  return static_cast<std::int64_t>(std::clamp(it->get<double>(), 0.0, kLongestLifetimeS));
}

// Status 0 is treated as no connection at all, and 400 or 401 as a refused grant, which Step
// answers by dropping the refresh token.
std::string FailureText(int status) {
  if (status == 0) return kPsnNoInternet;
  if (status == 400 || status == 401) return kPsnRefused;
  return "PlayStation Network answered " + std::to_string(status) + ".";
}

}  // namespace

// Empty seams are filled with the real defaults here, so a partly filled PsnSeams replaces only
// what it sets.
PsnClient::PsnClient(PsnConfig config, PsnSeams seams) : config_(std::move(config)), seams_(std::move(seams)) {
  if (!seams_.transport) seams_.transport = HttpSend;
  // Milliseconds are derived from platform::monotonic_ns divided by a million, so all expiry and
  // retry arithmetic uses one clock.
  if (!seams_.now_ms) seams_.now_ms = [] { return static_cast<std::int64_t>(platform::monotonic_ns() / 1000000); };
  if (!seams_.log) seams_.log = [](std::string_view line) { LogLine(line); };
  if (!seams_.open_page) seams_.open_page = platform::open_address;
}

// Stop joins the worker before the wipe, so no Step can store a token after the fields are
// cleared.
PsnClient::~PsnClient() {
  Stop();
  std::lock_guard lock(mutex_);
  Wipe(pending_code_);
  Wipe(refresh_token_);
  Wipe(access_token_);
}

std::string PsnClient::MissingConfiguration() const {
  return PsnMissingConfiguration(config_.oauth);
}

void PsnClient::SetState(int s) {
  state_.store(s, std::memory_order_release);
}

void PsnClient::Start() {
  std::string stored;
  // The vault is read before mutex_ is taken, which keeps file access outside the lock; with no
  // vault nothing is loaded.
  if (config_.vault) stored = LoadSecretString(config_.psn_path, kPsnFile.description, *config_.vault);
  {
    std::lock_guard lock(mutex_);
    if (stored.starts_with(kFilePrefix)) {
      Wipe(refresh_token_);
      refresh_token_ = stored.substr(kFilePrefix.size());
    } else if (!stored.empty()) {
      seams_.log(kPsnOldSignIn);
    }
    // With a refresh token the state is SigningIn, because the woken flag set below makes the
    // first Step refresh at once.
    SetState(refresh_token_.empty() ? kPsnSignedOut : kPsnSigningIn);
    woken_ = true;  // the first pass refreshes at once
    // Clearing stop_ lets the client be started again after a Stop.
    stop_ = false;
  }
  Wipe(stored);
  // A second Start while the worker runs only reloads the token; with run_worker off, the owner
  // must call Step itself.
  if (seams_.run_worker && !worker_.joinable()) worker_ = std::thread([this] { WorkerMain(); });
}

void PsnClient::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  // The notify comes after the lock is released so the worker does not wake into a held mutex;
  // join then waits for any Step in progress.
  wake_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void PsnClient::Wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  wake_cv_.notify_all();
}

void PsnClient::WorkerMain() {
  platform::set_thread_name("psn");
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // Wakes on Stop, on Wake, or every kWakeEveryMs (30 s) so refresh timing is checked even
      // without a Wake; woken_ is cleared before Step, so a Wake during Step triggers another
      // pass.
      wake_cv_.wait_for(lock, std::chrono::milliseconds(kWakeEveryMs), [this] { return stop_ || woken_; });
      if (stop_) return;
      woken_ = false;
    }
    Step();
  }
}

std::string PsnClient::SignInPageAddress() const {
  // Each call makes a new device id, so two calls give different addresses.
  return PsnAuthorizeAddress(config_.oauth, PsnNewDeviceId());
}

std::string PsnClient::RedirectAddress() const {
  return config_.oauth.redirect_host.empty() ? std::string() : PsnRedirectAddress(config_.oauth);
}

bool PsnClient::OpenSignInPage() {
  if (!MissingConfiguration().empty()) return false;
  return seams_.open_page(SignInPageAddress());
}

bool PsnClient::SubmitPasted(std::string& pasted) {
  auto code = PsnCodeFromPasted(pasted);
  // The caller's buffer is wiped before any check, so no return path leaves the pasted text
  // behind.
  Wipe(pasted);
  const std::string missing = MissingConfiguration();
  {
    std::lock_guard lock(mutex_);
    // A missing configuration is reported ahead of a missing code; in both cases the state becomes
    // Failed and any parsed code is wiped.
    if (!code || !missing.empty()) {
      error_ = missing.empty() ? kPsnNoCode : missing;
      SetState(kPsnFailed);
      if (code) Wipe(*code);
      return false;
    }
    // A newer paste replaces a code not yet sent; Step sends whichever code is pending when it
    // runs.
    Wipe(pending_code_);
    pending_code_ = std::move(*code);
    error_.clear();
    SetState(kPsnSigningIn);
  }
  Wake();
  return true;
}

std::string PsnClient::AccessToken() const {
  std::lock_guard lock(mutex_);
  // Withholds a token with less than kHandOutLeftMs (60 s) left, while Step refreshes from
  // kRefreshBeforeMs (300 s) before expiry, so callers normally get one with minutes to spare.
  if (access_token_.empty() || access_expiry_ms_ - Now() < kHandOutLeftMs) return {};
  return access_token_;
}

std::int64_t PsnClient::AccessTokenLeftMs() const {
  std::lock_guard lock(mutex_);
  // -1 means there is no token; an expired token also gives a negative value.
  return access_token_.empty() ? -1 : access_expiry_ms_ - Now();
}

std::string PsnClient::ErrorText() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::uint64_t PsnClient::TokenVersion() const {
  std::lock_guard lock(mutex_);
  return token_version_;
}

void PsnClient::SignOut() {
  {
    std::lock_guard lock(mutex_);
    // Bumping generation_ makes a Step already sending discard its answer and makes its
    // SavePsnFile skip, so the delete below stays final.
    generation_++;
    Wipe(pending_code_);
    Wipe(refresh_token_);
    Wipe(access_token_);
    access_expiry_ms_ = 0;
    error_.clear();
    SetState(kPsnSignedOut);
  }
  std::lock_guard file(file_mutex_);
  // Saving empty text deletes the file, the same rule Step relies on; file_mutex_ keeps this
  // delete from interleaving with a save.
  if (config_.vault) SaveSecretString(config_.psn_path, kPsnFile.description, {}, *config_.vault);
}

void PsnClient::SavePsnFile(std::uint64_t generation) {
  if (!config_.vault) return;
  // file_mutex_ is taken before the generation check under mutex_, so a SignOut either bumps the
  // generation first (the save is skipped) or waits for file_mutex_ and deletes after the save.
  std::lock_guard file(file_mutex_);
  std::string plain;
  {
    std::lock_guard lock(mutex_);
    // Signed out while the answer came: the file stays deleted.
    if (generation != generation_) return;
    if (!refresh_token_.empty()) plain = std::string(kFilePrefix) + refresh_token_;
  }
  SaveSecretString(config_.psn_path, kPsnFile.description, plain, *config_.vault);
  Wipe(plain);
}

bool PsnClient::Step() {
  HttpRequest request{"POST", PsnTokenAddress(config_.oauth), {}, {}};
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    const std::int64_t now = Now();
    // A refresh is due only with a refresh token, when the access token is missing or within
    // kRefreshBeforeMs of expiry, and not before next_attempt_ms_; e.g. 4 minutes left triggers a
    // refresh, 6 minutes does not.
    const bool refresh_due = !refresh_token_.empty() &&
                             (access_token_.empty() || access_expiry_ms_ - now < kRefreshBeforeMs) &&
                             now >= next_attempt_ms_;
    if (pending_code_.empty() && !refresh_due) return false;
    // A pending code takes precedence, because PsnTokenBody uses the refresh token only when the
    // code is empty; the code is wiped at once, so it is sent only once even if the request fails.
    request.body = PsnTokenBody(config_.oauth, pending_code_, refresh_token_);
    Wipe(pending_code_);
    generation = generation_;
  }
  request.headers = {PsnBasicAuthorization(config_.oauth), "Content-Type: application/x-www-form-urlencoded"};
  // The transport runs without mutex_, so readers and SignOut are not held up by the network.
  HttpResponse response = seams_.transport(request);
  Wipe(request.body);
  for (auto& h : request.headers) Wipe(h);

  // A body that is not JSON gives a discarded value instead of throwing; the lifetime is read only
  // from an object.
  json answer = json::parse(response.body, nullptr, false);
  Wipe(response.body);
  // An access token counts only with status 200; any other status takes the failure branch even if
  // the body holds a token.
  std::string access = response.status == 200 ? JsonStringField(answer, "access_token") : std::string();
  std::string refresh = JsonStringField(answer, "refresh_token");
  const std::int64_t lifetime_s = answer.is_object() ? LifetimeSeconds(answer) : 0;
  WipeJsonStrings(answer);

  bool save = false;
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_) {  // signed out meanwhile: the answer belongs to nobody
      Wipe(access);
      Wipe(refresh);
      return true;
    }
    const std::int64_t now = Now();
    if (!access.empty()) {
      Wipe(access_token_);
      access_token_ = std::move(access);
      // The refresh token is replaced and saved only when the answer carries a different one;
      // otherwise the old one stays and the file is not rewritten.
      if (!refresh.empty() && refresh != refresh_token_) {
        Wipe(refresh_token_);
        refresh_token_ = std::move(refresh);
        save = true;
      }
      // e.g. expires_in 3600 at now 10 000 ms gives an expiry of 3 610 000 ms.
      access_expiry_ms_ = now + lifetime_s * 1000;
      error_.clear();
      token_version_++;
      next_attempt_ms_ = 0;
      SetState(kPsnSignedIn);
      seams_.log("PSN: signed in (token valid for " + std::to_string(lifetime_s / 60) + " min)");
    } else {
      error_ = FailureText(response.status);
      // Only 400 and 401 drop the refresh token; other failures keep it, so a later Step retries
      // after kRetryAfterMs (30 s).
      if (response.status == 400 || response.status == 401) {
        Wipe(refresh_token_);
        save = true;  // deletes psn.dat
      }
      seams_.log("PSN: token request failed (" + std::to_string(response.status) + ")");
      Wipe(access_token_);
      access_expiry_ms_ = 0;
      SetState(kPsnFailed);
      next_attempt_ms_ = now + kRetryAfterMs;
    }
    Wipe(refresh);
  }
  // Runs after mutex_ is released, because SavePsnFile takes file_mutex_ first and only then
  // mutex_.
  if (save) SavePsnFile(generation);
  return true;
}

}  // namespace corvane
