// Linking a console: on the local network by the library's registration,
// through PSN by a session in link mode that only registers. Either way the
// outcome is one LinkResult; a cancelled link through PSN ends silently.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "engine_log.h"
#include "frame_writer.h"
#include "ostrel/wire.h"
#include "quorin/key_material.h"
#include "quorin/regist.h"
#include "session_driver.h"

namespace ostrel {

// Runs on the reader thread; the registration reports from its own worker,
// the link mode's reports from the session's and the internet thread's.
class LinkDriver final : public LinkModeReports {
 public:
  // keys may be null when no key material could be loaded; keys_error then
  // says why (and where it was looked for). session runs the links through
  // PSN and outlives this driver.
  LinkDriver(FrameWriter& writer, EngineLog& log, const quorin::QuorinKeyMaterial* keys, std::string keys_error,
             SessionDriver& session);
  ~LinkDriver();
  LinkDriver(const LinkDriver&) = delete;
  LinkDriver& operator=(const LinkDriver&) = delete;

  void on_link_local(PayloadReader& r);  // 20
  void on_link_psn(PayloadReader& r);    // 22
  // LinkCancel (21): a running local link returns once its "cancelled"
  // result is sent; a link through PSN stops without any result.
  void cancel();

  // A failure as the client sees it: logged, then sent as a failed LinkResult.
  void report_failure(const std::string& message, const std::string& code, std::uint32_t reason, std::uint32_t status);
  // A success built from the registration's result.
  void report_success(const quorin::RegistResult& result);

 private:
  static void on_regist_event(const quorin::RegistEvent* event, void* user);
  void cancel_local();

  void link_progress(const std::string& text) override;
  void link_registered(const quorin::RegistResult& result) override;
  void link_ended(const std::string& text, const std::string& code) override;
  void link_mode_cleared() override { psn_link_ = false; }

  FrameWriter& writer_;
  EngineLog& log_;
  const quorin::QuorinKeyMaterial* keys_;
  std::string keys_error_;
  SessionDriver& session_;
  // The registration stays allocated after it finished, until the next link or cancel.
  std::unique_ptr<quorin::QuorinRegist> regist_;
  // A link through PSN is running; at most one result is sent for it.
  std::atomic<bool> psn_link_{false};
  std::atomic<bool> psn_result_sent_{false};
};

// The message and code a link through PSN reports when its session ended
// without the keys.
struct PsnLinkFailure {
  std::string message;
  std::string code;
  bool with_details;  // the registration's reason and HTTP status go along
};
PsnLinkFailure psn_link_failure(const std::string& end_text, const std::string& end_code, std::int32_t regist_stage);

// The code and message for a registration that failed at the given stage.
struct LinkFailureText {
  const char* code;
  const char* message;
};
LinkFailureText link_failure_for_stage(std::int32_t stage);

}  // namespace ostrel
