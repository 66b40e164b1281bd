// Linking a console on the local network: runs the library's registration
// and reports its outcome as one LinkResult.
#pragma once

#include <memory>
#include <string>

#include "engine_log.h"
#include "frame_writer.h"
#include "ostrel/wire.h"
#include "quorin/key_material.h"
#include "quorin/regist.h"

namespace ostrel {

// Runs on the reader thread; the registration reports from its own worker.
class LinkDriver {
 public:
  // keys may be null when no key material could be loaded; keys_error then
  // says why (and where it was looked for).
  LinkDriver(FrameWriter& writer, EngineLog& log, const quorin::QuorinKeyMaterial* keys, std::string keys_error);
  ~LinkDriver();
  LinkDriver(const LinkDriver&) = delete;
  LinkDriver& operator=(const LinkDriver&) = delete;

  void on_link_local(PayloadReader& r);
  // Cancels a running local link; returns once its "cancelled" result is sent.
  void cancel();

  // A failure as the client sees it: logged, then sent as a failed LinkResult.
  void report_failure(const std::string& message, const char* code, std::uint32_t reason, std::uint32_t status);
  // A success built from the registration's result.
  void report_success(const quorin::RegistResult& result);

 private:
  static void on_regist_event(const quorin::RegistEvent* event, void* user);

  FrameWriter& writer_;
  EngineLog& log_;
  const quorin::QuorinKeyMaterial* keys_;
  std::string keys_error_;
  // The registration stays allocated after it finished, until the next link or cancel.
  std::unique_ptr<quorin::QuorinRegist> regist_;
};

// The code and message for a registration that failed at the given stage.
struct LinkFailureText {
  const char* code;
  const char* message;
};
LinkFailureText link_failure_for_stage(std::int32_t stage);

}  // namespace ostrel
