/*
 * Drives console linking for the client in two ways: a local registration through the quorin
 * library, whose worker calls on_regist_event, and a link through PSN that reuses the session
 * driver with an internet SessionStart and learns the outcome through link_progress,
 * link_registered and link_ended. Both ways end in one LinkResult message sent through the frame
 * writer. psn_link_ marks a PSN link in flight, and the atomic psn_result_sent_ lets only the
 * first result through, so a cancel, a success and a session end cannot each report. The
 * destructor detaches from the session driver so that later session reports no longer reach this
 * object.
 */
#include "link_driver.h"

#include <cstring>

#include "internet_codes.h"
#include "networks.h"
#include "ostrel/link_messages.h"
#include "ostrel/media_messages.h"
#include "ostrel/messages.h"
#include "platform/net_socket.h"
#include "platform/secure_wipe.h"
#include "quorin/target.h"

namespace ostrel {

namespace {

constexpr const char* kBroadcast = "255.255.255.255";
constexpr std::string_view kInternetFailed = "internet connection failed";
constexpr const char* kNotReached = "the console could not be reached through PlayStation Network";
constexpr const char* kConsoleNeeds =
    ". It has to be on (or in rest mode with its internet connection kept), signed in to this account, with Remote "
    "Play enabled";
constexpr const char* kNoKeysInTime =
    "the console was reached through PlayStation Network but did not hand over its keys in time";
// A link through PSN asks for the picture a link needs and nothing more.
constexpr std::uint32_t kPsnLinkHeight = 720;
constexpr std::uint32_t kPsnLinkFps = 60;

}  // namespace

PsnLinkFailure psn_link_failure(const std::string& end_text, const std::string& end_code, std::int32_t regist_stage) {
  PsnLinkFailure f;
  f.message = end_text.empty() ? "the console did not answer" : end_text;
  // Example: "internet connection failed (offer: ...)" becomes the not-reached sentence, then the
  // rest " (offer: ...)", then what the console needs.
  if (f.message.starts_with(kInternetFailed)) {
    f.message = kNotReached + f.message.substr(kInternetFailed.size()) + kConsoleNeeds;
  } else if (end_code == "psn-timeout") {
    f.message = kNoKeysInTime;
  }
  f.code = PsnLinkCode(end_code, regist_stage);
  // Reason and HTTP details are sent only when registration stopped at the HTTP status stage;
  // otherwise link_ended sends zeros.
  f.with_details = regist_stage == quorin::REGIST_STAGE_HTTP_STATUS;
  return f;
}

LinkFailureText link_failure_for_stage(std::int32_t stage) {
  switch (stage) {
    case quorin::REGIST_STAGE_NO_SEARCH_ANSWER:
      return {"no-answer",
              "the console did not answer the search (keep the code on its screen; both devices must be on the same "
              "network)"};
    case quorin::REGIST_STAGE_SEARCH_SEND: return {"search-failed", "the search could not be sent (no network?)"};
    case quorin::REGIST_STAGE_CONNECT:
      return {"connect-failed", "the console answered but took no connection for the request"};
    case quorin::REGIST_STAGE_NO_RESPONSE: return {"no-response", "the console did not answer the request"};
    case quorin::REGIST_STAGE_HTTP_STATUS: return {"refused", "the console refused the link"};
    case quorin::REGIST_STAGE_RUDP_INIT:
    case quorin::REGIST_STAGE_RUDP_COOKIE:
      return {"psn-connection", "the connection to the console broke during the exchange"};
    // Any stage not listed above, including an unknown one, is reported as an unreadable answer.
    default: return {"bad-response", "the console's answer could not be read"};
  }
}

LinkDriver::LinkDriver(FrameWriter& writer, EngineLog& log, const quorin::QuorinKeyMaterial* keys,
                       std::string keys_error, SessionDriver& session)
    : writer_(writer), log_(log), keys_(keys), keys_error_(std::move(keys_error)), session_(session) {
  session_.set_link_reports(this);
}

LinkDriver::~LinkDriver() {
  cancel();
  // A link's session that already ended keeps its record: it must not
  // report here any more.
  session_.set_link_reports(nullptr);
  session_.stop_link_mode();
}

void LinkDriver::on_link_local(PayloadReader& r) {
  // A new local request replaces any registration that is still running; a PSN link in flight is
  // left as it is.
  cancel_local();

  std::optional<LinkLocal> request = read_link_local(r.rest());
  if (!request) {
    report_failure("bad request", "bad-request", 0, 0);
    return;
  }
  const std::string& address = request->address;
  const std::uint32_t target = request->target;
  std::array<std::uint8_t, 8>& account = request->psn_account_id;
  const std::uint32_t pin = request->pin;
  const std::uint32_t console_pin = request->console_pin;

  // In the network sandbox only loopback addresses may be searched, and the broadcast address is
  // turned away first with its own message.
  if (NetSandbox()) {
    if (address == kBroadcast) {
      report_failure("sandbox: no broadcast", "search-failed", 0, 0);
      return;
    }
    if (!platform::ipv4_text_is_loopback(address)) {
      report_failure("sandbox: only addresses on this PC", "search-failed", 0, 0);
      return;
    }
  }

  // Target values below the first PS5 value are logged as PS4.
  log_.log(LogLevel::Info, "Link: search to %s:9295 (%s)", address.c_str(),
           static_cast<std::int32_t>(target) < quorin::QUORIN_TARGET_PS5_UNKNOWN ? "PS4" : "PS5");

  if (!keys_) {
    report_failure("could not start registration: " + keys_error_, "bad-request", 0, 0);
    return;
  }
  quorin::RegistParams params;
  params.target = static_cast<std::int32_t>(target);
  params.host = address;
  params.broadcast = address == kBroadcast;
  params.psn_account_id = account;
  params.pin = pin;
  params.console_login_pin = console_pin;
  params.keys = keys_;

  // Made before the start because the library fills this object; after a start error it is dropped
  // again.
  regist_ = std::make_unique<quorin::QuorinRegist>();
  const quorin::QuorinError err = quorin::regist_start(regist_.get(), log_.quorin(), &params, &on_regist_event, this);
  // The request's copy of the account id is wiped once the params hold their own, whether the
  // start succeeded or not.
  platform::secure_wipe(account);
  if (err != quorin::QUORIN_ERR_SUCCESS) {
    regist_.reset();
    report_failure(std::string("could not start registration: ") + quorin::quorin_error_string(err), "bad-request", 0,
                   0);
  }
}

void LinkDriver::on_link_psn(PayloadReader& r) {
  // Any earlier link of either kind and any running session are stopped before this link sets up
  // its own session.
  cancel();
  session_.stop(false);

  std::optional<LinkPsn> request = read_link_psn(r.rest());
  if (!request || request->psn_token.empty()) {
    report_failure("bad request", "bad-request", 0, 0);
    return;
  }
  if (NetSandbox()) {
    report_failure("sandbox: no PlayStation Network", "psn-connection", 0, 0);
    return;
  }
  // Cleared before the link is marked in flight, so the first result of this link is let through.
  psn_result_sent_ = false;
  psn_link_ = true;
  log_.log(LogLevel::Info, "Linking with a %s through PSN", request->ps5 ? "PS5" : "PS4");

  // The session only has to reach the point where the console hands over its keys, so it carries
  // no regist or rp key and asks for 720 lines at 60 fps.
  SessionStart session;
  session.ps5 = request->ps5;
  session.psn_account_id = request->psn_account_id;
  session.height = kPsnLinkHeight;
  session.fps = kPsnLinkFps;
  session.internet = true;
  session.psn_token = request->psn_token;
  session.console_id = request->console_id;
  session_.set_up(session, true);
  platform::secure_wipe(request->psn_account_id);
}

void LinkDriver::cancel_local() {
  // Returns at once when no local registration runs, so repeated calls do nothing.
  if (!regist_) return;
  quorin::regist_stop(regist_.get());
  quorin::regist_fini(regist_.get());  // the worker delivers its event before this returns
  regist_.reset();
}

void LinkDriver::cancel() {
  cancel_local();
  if (!psn_link_) return;
  psn_result_sent_ = true;  // a cancelled link through PSN ends without a result
  session_.stop(false);
  psn_link_ = false;
}

void LinkDriver::link_progress(const std::string& text) {
  if (!psn_link_) return;
  // The last step only asks the console for its keys: the stream never starts.
  MessageBuilder m = build_text_message(Msg::LinkProgress,
                                        text == "Starting the stream..." ? "Asking the console for its keys..." : text);
  writer_.send(m);
}

void LinkDriver::link_registered(const quorin::RegistResult& result) {
  if (!psn_link_ || psn_result_sent_.exchange(true)) return;
  report_success(result);
}

void LinkDriver::link_ended(const std::string& text, const std::string& code) {
  if (!psn_link_ || psn_result_sent_.exchange(true)) return;
  // The stage in the library's diagnostics decides both the code and whether the HTTP and reason
  // details are sent.
  const quorin::RegistDiagnostics d = quorin::regist_diagnostics();
  const PsnLinkFailure f = psn_link_failure(text, code, d.stage);
  report_failure(f.message, f.code, f.with_details ? d.application_reason : 0, f.with_details ? d.http_code : 0);
}

void LinkDriver::on_regist_event(const quorin::RegistEvent* event, void* user) {
  auto* self = static_cast<LinkDriver*>(user);
  // Only the three finish types are handled; any other event type is ignored.
  switch (event->type) {
    case quorin::REGIST_EVENT_TYPE_FINISHED_CANCELED:
      self->report_failure("registration cancelled", "cancelled", 0, 0);
      break;
    case quorin::REGIST_EVENT_TYPE_FINISHED_FAILED: {
      const quorin::RegistDiagnostics d = quorin::regist_diagnostics();
      const LinkFailureText text = link_failure_for_stage(d.stage);
      self->report_failure(text.message, text.code, d.application_reason, d.http_code);
      break;
    }
    case quorin::REGIST_EVENT_TYPE_FINISHED_SUCCESS: self->report_success(*event->result); break;
  }
}

void LinkDriver::report_failure(const std::string& message, const std::string& code, std::uint32_t reason,
                                std::uint32_t status) {
  std::string detail;
  char buf[128];
  // Each detail is appended only when it is non-zero: HTTP status 403 with reason 0 logs as ",
  // HTTP 403" and nothing more.
  if (status != 0) {
    std::snprintf(buf, sizeof(buf), ", HTTP %u", status);
    detail += buf;
  }
  if (reason != 0) {
    std::snprintf(buf, sizeof(buf), ", RP-Application-Reason %#x (%s)", reason,
                  quorin::rp_application_reason_string(reason));
    detail += buf;
  }
  // Logged before it is sent; the client gets the same numbers in the result's app_reason and
  // http_status fields.
  log_.log(LogLevel::Warning, "Link failed: %s (code %s%s)", message.c_str(), code.c_str(), detail.c_str());

  LinkResult failure;
  failure.message = message;
  failure.code = code;
  failure.app_reason = reason;
  failure.http_status = status;
  MessageBuilder msg = build_link_result(failure);
  writer_.send(msg);
}

void LinkDriver::report_success(const quorin::RegistResult& result) {
  // strnlen stops at the end of the nickname array even when no terminator is present in it.
  const std::size_t nickname_len = strnlen(result.console_nickname, sizeof(result.console_nickname));
  LinkResult success;
  success.ok = true;
  success.nickname.assign(result.console_nickname, nickname_len);
  std::copy(std::begin(result.console_mac), std::end(result.console_mac), success.mac.begin());
  success.target = static_cast<std::uint32_t>(result.target);
  std::copy(std::begin(result.regist_key), std::end(result.regist_key), success.regist_key.begin());
  std::copy(std::begin(result.rp_key), std::end(result.rp_key), success.rp_key.begin());
  success.key_type = result.rp_key_type;
  success.pin = result.console_login_pin;
  MessageBuilder msg = build_link_result(success);
  writer_.send(msg);
}

}  // namespace ostrel
