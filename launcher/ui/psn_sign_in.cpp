/*
 * Adapts a PsnClient to the screens' PsnService. State gathers the client's phase, error and token
 * with the console list into one PsnState, and the sign-in actions are forwarded to the client.
 * Frame asks the engine for the account's consoles once per new token version, tagging each
 * request with a fresh number. OnConsoleList accepts only the reply to the latest number. Signing
 * out, here or in the client, clears the list.
 */
#include "psn_sign_in.h"

#include "engine_host.h"
#include "log.h"
#include "ostrel/psn_messages.h"
#include "wipe.h"

namespace corvane {

PsnSignIn::PsnSignIn(std::unique_ptr<PsnClient> client, std::function<void(std::string_view)> log)
    : client_(std::move(client)), log_(std::move(log)) {
  // The default keeps log_ always callable and sends the console-list line to the launcher's log.
  if (!log_) log_ = [](std::string_view line) { LogLine(line); };
}

PsnState PsnSignIn::State() const {
  PsnState s;
  const int state = client_->State();
  s.phase = state == kPsnSignedIn    ? PsnState::kSignedIn
            : state == kPsnSigningIn ? PsnState::kSigningIn
                                     : PsnState::kSignedOut;
  s.error = client_->ErrorText();
  // Until it is configured, the screen says what is missing.
  if (s.error.empty() && state == kPsnSignedOut) s.error = client_->MissingConfiguration();
  s.list_arrived = list_arrived_;
  s.consoles = consoles_;
  s.token = client_->AccessToken();
  return s;
}

std::string PsnSignIn::OpenSignIn() {
  if (std::string missing = client_->MissingConfiguration(); !missing.empty()) return missing;
  return client_->OpenSignInPage() ? std::string() : std::string("Could not open the browser.");
}

std::string PsnSignIn::Connect(const std::string& redirect) {
  std::string pasted = redirect;
  client_->SubmitPasted(pasted);  // a refusal is the state's error text
  return {};
}

std::string PsnSignIn::AddressPlaceholder() const {
  const std::string redirect = client_->RedirectAddress();
  return (redirect.empty() ? std::string("https://") : redirect + "?code=") + "...";
}

void PsnSignIn::SignOut() {
  client_->SignOut();
  consoles_.clear();
  list_arrived_ = false;
}

void PsnSignIn::Frame(bool engine_ready, const std::function<bool(ostrel::MessageBuilder&)>& send) {
  // A client that signed out, even on its own, drops the list on every frame, so a stale list does
  // not outlive the session.
  if (client_->State() == kPsnSignedOut) {
    consoles_.clear();
    list_arrived_ = false;
    return;
  }
  const std::uint64_t version = client_->TokenVersion();
  // used_version_ is set only after a non-empty token is taken. A missing token or an engine that
  // is not ready is therefore retried on a later frame, and each version is sent at most once.
  if (!engine_ready || version == used_version_) return;
  std::string token = client_->AccessToken();
  if (token.empty()) return;
  used_version_ = version;
  // Pre-incrementing keeps request numbers from 1 up, so 0 means nothing was asked yet.
  ostrel::MessageBuilder m = ostrel::build_psn_device_list(++request_, token);
  Wipe(token);
  send(m);
}

void PsnSignIn::OnConsoleList(const EngineMessage& msg) {
  const auto reply = ostrel::read_psn_device_list_reply(msg.payload);
  // Unreadable payloads, replies before any request and replies to an older request are dropped.
  if (!reply || reply->request != request_ || request_ == 0) return;
  // For two consoles, the second with Remote Play off, this gives "PSN: 2 PS5 on the account [A]
  // [B, Remote Play off]".
  std::string line = "PSN: " + std::to_string(reply->devices.size()) + " PS5 on the account";
  consoles_.clear();
  for (const auto& d : reply->devices) {
    line += " [" + d.name + (d.remote_play ? "" : ", Remote Play off") + "]";
    consoles_.push_back(PsnConsole{d.name, d.id, d.remote_play, d.ps5});
  }
  if (!reply->error.empty()) line += " (" + reply->error + ")";
  log_(line);
  list_arrived_ = true;
}

}  // namespace corvane
