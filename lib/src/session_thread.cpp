// The session thread: from the session request to the quit event.
#include <openssl/crypto.h>
#include <chrono>

#include <cstring>

#include "ctrl.h"
#include "quorin/random.h"
#include "senkusha.h"
#include "session_internal.h"
#include "session_psn.h"
#include "session_request.h"
#include "stream_connection.h"
#include "worker.h"

namespace quorin {

namespace {

using std::chrono::milliseconds;

// Waits of the session thread: Ctrl reporting a session id or a PIN request, the session id after
// the data hole, and the switch ack.
constexpr milliseconds kCtrlStartupWait(10000);
constexpr milliseconds kPsnPunchWait(5000);
constexpr milliseconds kSwitchAckWait(5000);
// A short pause after a successful request, before Ctrl starts; a stop during it still ends the
// session.
constexpr milliseconds kAfterRequestPause(10);
// Used when the network test fails: both MTUs become 1454, the round trip becomes 1000 µs, and
// dont_fragment is turned off.
constexpr std::uint32_t kFallbackMtu = 1454;
constexpr std::uint64_t kFallbackRttUs = 1000;

// Takes state_mutex in the constructor and holds it for its whole life through lock_. Each step
// releases the lock only around network calls and event callbacks, so shared session fields are
// read and written under it. One object runs one session on the session thread.
class SessionThread {
 public:
  explicit SessionThread(QuorinSession* s) : s_(s), log_(s->log), lock_(s->state_mutex) {}
  void run();

 private:
  // Every step returns false when the session must end (quit_reason set).
  bool request_session();
  bool start_ctrl();
  bool login_pin_dialogue();
  bool psn_punch_data_hole();
  bool session_id_or_fallback();
  bool network_test();
  bool psn_switch_to_stream();
  void stream();
  // Waits until stop, Ctrl failure or pred (or the time is up); false when
  // the wait ended on stop or Ctrl failure.
  template <class Pred>
  bool wait_for(milliseconds timeout, Pred pred);
  // The same rule as wait_for, with no time limit.
  template <class Pred>
  bool wait_forever(Pred pred);
  // Ends a step after a failed wait. A stop takes precedence and gives STOPPED; otherwise the
  // failure is logged, and a reason Ctrl already set is kept, with CTRL_UNKNOWN only when none was
  // set.
  bool ctrl_failed_ending(const char* while_what);
  void set_quit(QuorinQuitReason r) { s_->quit_reason = r; }

  QuorinSession* s_;
  const QuorinLog* log_;
  std::unique_lock<std::mutex> lock_;
  // Set once ctrl_start succeeds, so run stops and joins Ctrl only when it was started.
  bool ctrl_started_ = false;
  // The socket from the PSN data hole. It stays -1 on the local network and is passed as is to the
  // network test and the stream connection. The PSN connection keeps it, so it is never closed
  // here.
  int data_socket_ = -1;
};

// should_stop and ctrl_failed are part of the predicate, so session_stop or a Ctrl failure ends
// the wait at once. On a timeout with pred still false, it returns true, so callers that need pred
// must test it again.
template <class Pred>
bool SessionThread::wait_for(milliseconds timeout, Pred pred) {
  s_->state_cond.wait_for(lock_, timeout, [&] { return s_->should_stop || s_->ctrl_failed || pred(); });
  return !s_->should_stop && !s_->ctrl_failed;
}

template <class Pred>
bool SessionThread::wait_forever(Pred pred) {
  s_->state_cond.wait(lock_, [&] { return s_->should_stop || s_->ctrl_failed || pred(); });
  return !s_->should_stop && !s_->ctrl_failed;
}

bool SessionThread::ctrl_failed_ending(const char* while_what) {
  if (s_->should_stop) {
    set_quit(QUORIN_QUIT_REASON_STOPPED);
    return false;
  }
  if (while_what) QUORIN_LOGE(log_, "%s", while_what);
  QUORIN_LOGE(log_, "Ctrl has failed, shutting down");
  if (s_->quit_reason == QUORIN_QUIT_REASON_NONE) set_quit(QUORIN_QUIT_REASON_CTRL_UNKNOWN);
  return false;
}

// After registration when a PSN connection exists, it either ends for register_only or runs the
// chain of steps, where any false ends the chain. In every case Ctrl is stopped and joined if it
// was started. One quit event carrying quit_reason is then sent after the lock is released.
void SessionThread::run() {
  if (s_->should_stop) {
    set_quit(QUORIN_QUIT_REASON_STOPPED);
  } else if (s_->params.psn && s_->params.psn->register_console(s_, lock_) != QUORIN_ERR_SUCCESS) {
    if (s_->should_stop && s_->quit_reason == QUORIN_QUIT_REASON_NONE) set_quit(QUORIN_QUIT_REASON_STOPPED);
  } else if (s_->params.register_only) {
    QUORIN_LOGI(log_, "Console auto registered successfully");
    set_quit(QUORIN_QUIT_REASON_STOPPED);
  } else if (request_session() && start_ctrl() && login_pin_dialogue() && psn_punch_data_hole() &&
             session_id_or_fallback() && network_test() && psn_switch_to_stream()) {
    stream();
  }

  if (ctrl_started_) {
    // The lock is released while Ctrl stops and joins, so this thread does not hold state_mutex
    // while it blocks in ctrl_join.
    lock_.unlock();
    ctrl_stop(s_->ctrl.get());
    ctrl_join(s_->ctrl.get());
    lock_.lock();
    QUORIN_LOGI(log_, "Ctrl stopped");
  }
  QUORIN_LOGI(log_, "Session has quit");
  SessionEvent quit;
  quit.type = SESSION_EVENT_QUIT;
  quit.quit.reason = s_->quit_reason;
  // reason_str is null unless the stream step stored the console's reason text; it points into
  // quit_reason_text rather than a copy.
  quit.quit.reason_str = s_->quit_reason_text.empty() ? nullptr : s_->quit_reason_text.c_str();
  // The callback runs without the lock, so it may call session functions that take state_mutex.
  // The lock is not retaken, and the unique_lock ends unowned.
  lock_.unlock();
  session_send_event(s_, quit);
}

// Makes up to three requests. After a mismatch with a usable suggestion, target is switched and
// the request repeated. The third request runs with version_hint false, so a further mismatch
// yields no new suggestion. On success, the cipher is keyed with the nonce and the final target.
bool SessionThread::request_session() {
  QUORIN_LOGI(log_, "Starting session request for %s", s_->params.ps5 ? "PS5" : "PS4");
  std::int32_t suggested = 0;
  QuorinError err = session_request(s_, lock_, true, &suggested);
  const auto usable = [&] { return suggested != QUORIN_TARGET_PS4_UNKNOWN && suggested != QUORIN_TARGET_PS5_UNKNOWN; };
  if (err == QUORIN_ERR_VERSION_MISMATCH && usable()) {
    QUORIN_LOGI(log_, "Attempting to re-request session with Server's RP-Version");
    s_->target = suggested;
    suggested = 0;
    err = session_request(s_, lock_, true, &suggested);
    if (err == QUORIN_ERR_VERSION_MISMATCH && usable()) {
      QUORIN_LOGI(log_, "Attempting to re-request session even harder with Server's RP-Version!!!");
      s_->target = suggested;
      err = session_request(s_, lock_, false, &suggested);
    }
  }
  if (err != QUORIN_ERR_SUCCESS) return false;

  QUORIN_LOGI(log_, "Session request successful");
  // The cipher uses the target that obtained the nonce, which may differ from the one session_init
  // chose.
  if (rp_cipher_init_session(&s_->rpcrypt, s_->params.keys, s_->target, s_->nonce, s_->params.rp_key) !=
      QUORIN_ERR_SUCCESS) {
    set_quit(QUORIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN);
    return false;
  }
  // A timed wait whose predicate never holds: it lasts 10 ms unless a stop or a Ctrl failure wakes
  // it. Its result is ignored, and only should_stop is checked after it.
  wait_for(kAfterRequestPause, [] { return false; });
  if (s_->should_stop) {
    set_quit(QUORIN_QUIT_REASON_STOPPED);
    return false;
  }
  return true;
}

bool SessionThread::start_ctrl() {
  QUORIN_LOGI(log_, "Starting ctrl");
  // Ctrl counts as started only after ctrl_start succeeds.
  if (ctrl_start(s_->ctrl.get()) != QUORIN_ERR_SUCCESS) return false;
  ctrl_started_ = true;
  // Waits up to 10 s for either Ctrl event. If neither arrives, the step still succeeds, and
  // session_id_or_fallback handles the missing id later.
  if (!wait_for(kCtrlStartupWait, [&] { return s_->ctrl_session_id_received || s_->ctrl_login_pin_requested; })) {
    return ctrl_failed_ending("Ctrl has failed while waiting for ctrl startup");
  }
  return true;
}

// Loops while Ctrl asks for a PIN. Each round sends a request event, with pin_incorrect true from
// the second round on, and waits with no time limit for session_set_login_pin. It then hands the
// PIN to Ctrl, wipes the copy, and waits up to 10 s for a session id or a new request. A new
// request after a PIN means Ctrl rejected it.
bool SessionThread::login_pin_dialogue() {
  bool incorrect = false;
  while (s_->ctrl_login_pin_requested) {
    // Cleared before the waits, so a request that arrives during them is seen by the loop
    // condition.
    s_->ctrl_login_pin_requested = false;
    if (incorrect) {
      QUORIN_LOGI(log_, "Login PIN was incorrect, requested again by Ctrl");
    } else {
      QUORIN_LOGI(log_, "Ctrl requested Login PIN");
    }
    SessionEvent e;
    e.type = SESSION_EVENT_LOGIN_PIN_REQUEST;
    e.login_pin_request.pin_incorrect = incorrect;
    lock_.unlock();
    session_send_event(s_, e);
    lock_.lock();
    if (!wait_forever([&] { return s_->login_pin_entered; })) {
      return ctrl_failed_ending("Ctrl has failed while waiting for PIN entry");
    }
    QUORIN_LOGI(log_, "Session received entered Login PIN, forwarding to Ctrl");
    ctrl_set_login_pin(s_->ctrl.get(), s_->login_pin.data(), s_->login_pin.size());
    OPENSSL_cleanse(s_->login_pin.data(), s_->login_pin.size());
    s_->login_pin.clear();
    // Cleared so the next round waits for a fresh PIN.
    s_->login_pin_entered = false;
    if (!wait_for(kCtrlStartupWait, [&] { return s_->ctrl_session_id_received || s_->ctrl_login_pin_requested; })) {
      return ctrl_failed_ending("Ctrl has failed while waiting for ctrl startup");
    }
    incorrect = true;
  }
  return true;
}

// Runs only with a PSN connection. It builds the data offer, punches the hole with an event before
// and after, and then waits up to 5 s for the session id. An offer failure is logged and ignored
// unless a stop was requested.
bool SessionThread::psn_punch_data_hole() {
  SessionPsnConnection* psn = s_->params.psn;
  if (!psn) return true;
  lock_.unlock();
  const QuorinError offer_err = psn->create_data_offer(s_);
  lock_.lock();
  if (offer_err != QUORIN_ERR_SUCCESS) {
    // Punching builds the offer itself when none was made.
    QUORIN_LOGE(log_, "!! Failed to create offer msg for data connection");
    if (s_->should_stop) {
      set_quit(QUORIN_QUIT_REASON_STOPPED);
      return false;
    }
  }
  QUORIN_LOGI(log_, "Punching hole for data connection");
  SessionEvent e;
  e.type = SESSION_EVENT_HOLEPUNCH;
  lock_.unlock();
  session_send_event(s_, e);
  // The event and the punch both run without the lock, so session_stop can take the lock and stop
  // the PSN connection meanwhile.
  const QuorinError err = psn->punch_data_hole(s_, &data_socket_);
  lock_.lock();
  if (err != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log_, "!! Failed to punch hole for data connection.");
    if (s_->should_stop) set_quit(QUORIN_QUIT_REASON_STOPPED);
    return false;
  }
  QUORIN_LOGI(log_, ">> Punched hole for data connection!");
  e.hole_punch.finished = true;
  lock_.unlock();
  session_send_event(s_, e);
  lock_.lock();
  if (!wait_for(kPsnPunchWait, [&] { return s_->ctrl_session_id_received; })) {
    return ctrl_failed_ending("Ctrl has failed while waiting for ctrl startup");
  }
  return true;
}

// Without a session id from Ctrl, Ctrl is asked to use its fallback id; if that fails, the session
// ends as a Ctrl failure.
bool SessionThread::session_id_or_fallback() {
  if (s_->ctrl_session_id_received) return true;
  QUORIN_LOGW(log_, "Ctrl did not receive session id");
  lock_.unlock();
  const QuorinError err = ctrl_set_fallback_session_id(s_->ctrl.get());
  lock_.lock();
  if (err != QUORIN_ERR_SUCCESS) return ctrl_failed_ending(nullptr);
  return true;
}

// Runs the test without the lock and stores the MTUs and the round trip under it, but only on
// success. A stop, a Ctrl failure or a cancellation ends the session. Any other failure continues
// with the fallback values.
bool SessionThread::network_test() {
  QUORIN_LOGI(log_, "Starting Senkusha");
  QuorinSenkusha* senkusha = nullptr;
  QuorinError err = senkusha_init(&senkusha, s_);
  if (err == QUORIN_ERR_SUCCESS) {
    std::uint32_t in = 0, out = 0;
    std::uint64_t rtt = 0;
    lock_.unlock();
    err = senkusha_run(senkusha, &in, &out, &rtt, data_socket_);
    senkusha_fini(senkusha);
    lock_.lock();
    if (err == QUORIN_ERR_SUCCESS) {
      s_->inbound_mtu = in;
      s_->outbound_mtu = out;
      s_->round_trip_us = rtt;
    }
  }
  if (s_->should_stop) {
    set_quit(QUORIN_QUIT_REASON_STOPPED);
    return false;
  }
  if (s_->ctrl_failed) {
    QUORIN_LOGE(log_, "Ctrl has failed since session started, exiting");
    return false;
  }
  if (err == QUORIN_ERR_CANCELED) return false;
  if (err != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGW(log_, "Senkusha failed, but we still try to connect with fallback values");
    s_->inbound_mtu = kFallbackMtu;
    s_->outbound_mtu = kFallbackMtu;
    s_->round_trip_us = kFallbackRttUs;
    s_->dont_fragment = false;
  } else {
    QUORIN_LOGI(log_, "Senkusha completed successfully");
  }
  return true;
}

// Runs only with a PSN connection: it sends the switch message and waits up to 5 s. The ack flag
// is tested afterwards, because wait_for returns true both on success and on timeout.
bool SessionThread::psn_switch_to_stream() {
  SessionPsnConnection* psn = s_->params.psn;
  if (!psn) return true;
  lock_.unlock();
  const QuorinError err = psn->send_switch_to_stream(s_);
  lock_.lock();
  if (err != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log_, "Failed to send switch to stream connection message");
    return false;
  }
  wait_for(kSwitchAckWait, [&] { return s_->switch_ack_received; });
  if (!s_->switch_ack_received) {
    QUORIN_LOGE(log_, "Failed to receive switch to stream connection ack!");
    if (s_->should_stop) set_quit(QUORIN_QUIT_REASON_STOPPED);
    return false;
  }
  QUORIN_LOGI(log_, "Received Switch to Stream Connection Ack... Switching to Stream Connection now");
  return true;
}

// Generates a fresh handshake key and the ECDH state, then runs the stream connection on
// data_socket_ with the lock released. A normal end or a cancellation gives STOPPED. A remote
// disconnect keeps the console's text, and exactly "Server shutting down" selects the shutdown
// reason.
void SessionThread::stream() {
  if (random_bytes(s_->handshake_key, sizeof(s_->handshake_key)) != 0) {
    QUORIN_LOGE(log_, "Session failed to generate handshake key");
    return;
  }
  if (ecdh_init(&s_->ecdh) != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log_, "Session failed to initialize ECDH");
    return;
  }
  lock_.unlock();
  const QuorinError err = stream_connection_run(s_->stream_connection, data_socket_);
  const std::string remote_reason =
      err == QUORIN_ERR_DISCONNECTED ? stream_connection_remote_reason(s_->stream_connection) : std::string();
  lock_.lock();
  if (err == QUORIN_ERR_SUCCESS || err == QUORIN_ERR_CANCELED) {
    QUORIN_LOGI(log_, "StreamConnection completed successfully");
    set_quit(QUORIN_QUIT_REASON_STOPPED);
  } else if (err == QUORIN_ERR_DISCONNECTED) {
    QUORIN_LOGI(log_, "Remote disconnected from StreamConnection");
    set_quit(remote_reason == "Server shutting down" ? QUORIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_SHUTDOWN
                                                     : QUORIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_DISCONNECTED);
    s_->quit_reason_text = remote_reason;
  } else {
    QUORIN_LOGE(log_, "StreamConnection run failed");
    set_quit(QUORIN_QUIT_REASON_STREAM_CONNECTION_UNKNOWN);
  }
  // The ECDH state is released as soon as the stream ends.
  ecdh_fini(&s_->ecdh);
}

}  // namespace

// Returns QUORIN_ERR_THREAD while the thread object is joinable, that is, started and not yet
// joined.
QuorinError session_start(QuorinSession* s) {
  if (s->thread.joinable()) return QUORIN_ERR_THREAD;
  // The session's own flags stop it (session_stop), not the thread's token.
  return start_named_thread(s->thread, "Quorin Session", [s](const std::stop_token&) { SessionThread(s).run(); });
}

}  // namespace quorin
