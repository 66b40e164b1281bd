#include "link_driver.h"

#include <cstring>

#include "networks.h"
#include "ostrel/link_messages.h"
#include "ostrel/messages.h"
#include "platform/net_socket.h"
#include "platform/secure_wipe.h"
#include "quorin/target.h"

namespace ostrel {

namespace {
constexpr const char* kBroadcast = "255.255.255.255";
}  // namespace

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
    default: return {"bad-response", "the console's answer could not be read"};
  }
}

LinkDriver::LinkDriver(FrameWriter& writer, EngineLog& log, const quorin::QuorinKeyMaterial* keys,
                       std::string keys_error)
    : writer_(writer), log_(log), keys_(keys), keys_error_(std::move(keys_error)) {}

LinkDriver::~LinkDriver() {
  cancel();
}

void LinkDriver::on_link_local(PayloadReader& r) {
  cancel();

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

  regist_ = std::make_unique<quorin::QuorinRegist>();
  const quorin::QuorinError err = quorin::regist_start(regist_.get(), log_.quorin(), &params, &on_regist_event, this);
  platform::secure_wipe(account);
  if (err != quorin::QUORIN_ERR_SUCCESS) {
    regist_.reset();
    report_failure(std::string("could not start registration: ") + quorin::quorin_error_string(err), "bad-request", 0,
                   0);
  }
}

void LinkDriver::cancel() {
  if (!regist_) return;
  quorin::regist_stop(regist_.get());
  quorin::regist_fini(regist_.get());  // the worker delivers its event before this returns
  regist_.reset();
}

void LinkDriver::on_regist_event(const quorin::RegistEvent* event, void* user) {
  auto* self = static_cast<LinkDriver*>(user);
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

void LinkDriver::report_failure(const std::string& message, const char* code, std::uint32_t reason,
                                std::uint32_t status) {
  std::string detail;
  char buf[128];
  if (status != 0) {
    std::snprintf(buf, sizeof(buf), ", HTTP %u", status);
    detail += buf;
  }
  if (reason != 0) {
    std::snprintf(buf, sizeof(buf), ", RP-Application-Reason %#x (%s)", reason,
                  quorin::rp_application_reason_string(reason));
    detail += buf;
  }
  log_.log(LogLevel::Warning, "Link failed: %s (code %s%s)", message.c_str(), code, detail.c_str());

  LinkResult failure;
  failure.message = message;
  failure.code = code;
  failure.app_reason = reason;
  failure.http_status = status;
  MessageBuilder msg = build_link_result(failure);
  writer_.send(msg);
}

void LinkDriver::report_success(const quorin::RegistResult& result) {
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
