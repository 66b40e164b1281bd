/*
 * Runs internet play's connection steps one after another on a worker thread, telling the client
 * about each before it runs and stopping at the first error with an "internet:<step>:<class>"
 * code. kSteps fixes the order, step() maps an index to its hole-punch call, and run() ends by
 * handing over to the StartSession callback. The atomic cancel flag is shared between the reader
 * thread and the worker: every report checks it, and cancel_and_join also cancels the hole-punch
 * session so that a blocked step returns.
 */
#include "internet_play.h"

#include <chrono>
#include <system_error>

#include "internet_codes.h"
#include "platform/thread.h"

namespace ostrel {

namespace {

// One connection step: the text shown while it runs, the name used in the log and failure text,
// and the word placed in the failure code.
struct Step {
  const char* progress;
  const char* label;
  const char* code;
};

// The connection steps in their order; the last starts the library session.
constexpr Step kSteps[] = {
    {"Checking your router (UPnP)...", "UPnP discovery", "upnp"},
    {"Creating the PSN session...", "PSN session", "psn-session"},
    {"Sending connection offer...", "offer", "offer"},
    {"Waiting for the console to answer...", "console start", "console-start"},
    {"Punching through the routers...", "control hole punch", "punch"},
};
// Kept out of kSteps because run() drives it through the start_session_ callback, not through
// step()'s switch.
constexpr Step kSessionStart = {"Starting the stream...", "session start", "session-start"};

}  // namespace

InternetFailure internet_failure(const char* label, const char* step_code, quorin::QuorinError error) {
  InternetFailure f;
  f.text = std::string("internet connection failed (") + label + ": " + quorin::quorin_error_string(error) + ")";
  // Example: a UPnP discovery that times out yields the code "internet:upnp:timeout".
  f.code = std::string("internet:") + step_code + ":" + InternetErrorClass(error);
  return f;
}

const char* router_behaviour(const quorin::QuorinHolepunchNat& nat) {
  if (nat.random) return "changes ports at random (hard to punch through)";
  if (nat.port_step < 0) return "was not tested";
  if (nat.port_step == 0) return "keeps ports as they are";
  return "rewrites ports in steps (port rewriting NAT detected)";
}

InternetConnect::InternetConnect(EngineLog& log, quorin::HolepunchSession* holepunch,
                                 const std::array<std::uint8_t, 32>& console_id, bool ps5, Report report,
                                 StartSession start_session)
    : log_(log),
      holepunch_(holepunch),
      console_id_(console_id),
      ps5_(ps5),
      report_(std::move(report)),
      start_session_(std::move(start_session)) {}

InternetConnect::~InternetConnect() {
  cancel_and_join();
}

bool InternetConnect::start() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void InternetConnect::cancel_and_join() {
  // exchange lets only the first call log and cancel the hole-punch session; later calls, such as
  // the destructor after an explicit cancel, go straight to the join. With no running thread there
  // is no blocked step to cancel.
  if (!cancel_.exchange(true) && thread_.joinable()) {
    log_.log(LogLevel::Info, "Canceling establishing connection over PSN");
    quorin::quorin_holepunch_session_cancel(holepunch_);
  }
  if (thread_.joinable()) thread_.join();
}

void InternetConnect::report_progress(const char* text) {
  if (cancel_) return;
  report_(false, text, "");
}

void InternetConnect::report_failure(const char* label, const char* step_code, quorin::QuorinError error) {
  if (cancel_) return;
  log_.log(LogLevel::Warning, "Internet play: %s failed: %s", label, quorin::quorin_error_string(error));
  const InternetFailure f = internet_failure(label, step_code, error);
  report_(true, f.text, f.code);
}

bool InternetConnect::step(int index) {
  const Step& s = kSteps[index];
  if (cancel_) return false;
  report_progress(s.progress);
  const auto began = std::chrono::steady_clock::now();
  // Starts as an error, so an index without a case counts as a failed step rather than a passed
  // one.
  quorin::QuorinError err = quorin::QUORIN_ERR_UNKNOWN;
  switch (index) {
    case 0: err = quorin::quorin_holepunch_upnp_discover(holepunch_); break;
    case 1: err = quorin::quorin_holepunch_session_create(holepunch_); break;
    case 2: err = quorin::holepunch_session_create_offer(holepunch_); break;
    case 3:
      err = quorin::quorin_holepunch_session_start(
          holepunch_, console_id_.data(),
          ps5_ ? quorin::QUORIN_HOLEPUNCH_CONSOLE_PS5 : quorin::QUORIN_HOLEPUNCH_CONSOLE_PS4);
      break;
    case 4:
      err = quorin::quorin_holepunch_session_punch_holes(holepunch_, quorin::QUORIN_HOLEPUNCH_PORT_TYPE_CTRL);
      break;
    default: break;
  }
  if (err != quorin::QUORIN_ERR_SUCCESS) {
    report_failure(s.label, s.code, err);
    return false;
  }
  // Logged in seconds with one decimal: 1200 ms prints as "1.2 s".
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  log_.log(LogLevel::Info, "Internet play: %s ok (%.1f s)", s.label, static_cast<double>(ms) / 1000.0);
  return true;
}

void InternetConnect::run() {
  platform::set_thread_name("PSN connect");
  for (int i = 0; i < static_cast<int>(std::size(kSteps)); ++i) {
    if (!step(i)) return;
  }
  const quorin::QuorinHolepunchNat nat = quorin::quorin_holepunch_session_nat(holepunch_);
  log_.log(LogLevel::Info, "Internet play: this side's router %s (STUN port step %d)", router_behaviour(nat),
           nat.port_step);
  // Checked again after the NAT log, so a cancel that arrived during the last step does not go on
  // to start the library session.
  if (cancel_) return;
  report_progress(kSessionStart.progress);
  // From here on the session reports on its own.
  const quorin::QuorinError err = start_session_();
  if (err != quorin::QUORIN_ERR_SUCCESS) report_failure(kSessionStart.label, kSessionStart.code, err);
}

}  // namespace ostrel
