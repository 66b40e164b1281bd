// The play session driver: SessionStart (40) into a running library session,
// everything the session produces forwarded to the client (140 to 155), and
// the client's input (41 to 49) fed into the session.
//
// Over the internet the set-up hands the start of the library session to the
// "PSN connect" thread (internet_play.h). A link through PSN runs the same
// set-up in link mode, which reports to the link driver instead of 140.
//
// Threads: requests, start and stop run on the reader thread. Library
// threads only send messages, touch atomics and call the session's own
// thread-safe requests. The statistics and internet threads belong to the
// PlaySession and are joined before the library session is stopped.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine_log.h"
#include "frame_writer.h"
#include "ostrel/session_messages.h"
#include "ostrel/wire.h"
#include "quorin/holepunch.h"
#include "quorin/key_material.h"
#include "quorin/regist.h"
#include "quorin/session.h"

namespace ostrel {

struct PlaySession;

// Where a session in link mode reports instead of SessionState (140). Called
// on the reader thread, the internet thread and the library's threads.
class LinkModeReports {
 public:
  virtual void link_progress(const std::string& text) = 0;
  virtual void link_registered(const quorin::RegistResult& result) = 0;
  virtual void link_ended(const std::string& text, const std::string& code) = 0;
  // A SessionStart (40) took over: no link through PSN is running any more.
  virtual void link_mode_cleared() = 0;

 protected:
  ~LinkModeReports() = default;
};

class SessionDriver {
 public:
  // The socket the stream sends from, or -1 when it is not open; packet
  // priority marks it once the session is connected. The session's own
  // stream socket unless a test replaces it.
  using StreamSocketFn = std::function<int(quorin::QuorinSession*)>;

  // keys may be null when no key material could be loaded; keys_error then says why.
  // hosts and stun: the PSN hosts and STUN servers of internet play.
  SessionDriver(FrameWriter& writer, EngineLog& log, const quorin::QuorinKeyMaterial* keys, std::string keys_error,
                quorin::QuorinPsnHosts hosts = {}, quorin::QuorinStunSettings stun = {});
  ~SessionDriver();  // stops without acknowledgement
  SessionDriver(const SessionDriver&) = delete;
  SessionDriver& operator=(const SessionDriver&) = delete;

  void set_stream_socket_fn(StreamSocketFn fn) { stream_socket_ = std::move(fn); }
  // Tests move the console's session port; 0 keeps the default.
  void set_session_port(std::uint16_t port) { session_port_ = port; }
  void set_link_reports(LinkModeReports* reports) { link_reports_ = reports; }

  void on_start(PayloadReader& r);              // 40
  void on_stop(PayloadReader& r);               // 41
  void on_controller_state(PayloadReader& r);   // 42
  void on_login_pin(PayloadReader& r);          // 43
  void on_keyframe_request();                   // 44
  void on_microphone_switch(PayloadReader& r);  // 45
  void on_microphone_audio(PayloadReader& r);   // 46
  void on_keyboard_text(PayloadReader& r);      // 47
  void on_keyboard_close(bool accept);          // 48, 49

  // Creates the PlaySession and starts it (over the internet: its internet
  // thread). In link mode the session only registers and reports to the
  // link driver.
  void set_up(const SessionStart& request, bool link_mode);

  // Stops and destroys the session; with acknowledge, sends 152 afterwards
  // (also when no session existed).
  void stop(bool acknowledge);
  // Stops the session, without acknowledgement, when it runs in link mode.
  void stop_link_mode();

 private:
  void report_ended_before_start(const std::string& text, bool link_mode);
  bool start_internet(PlaySession& p, const SessionStart& request);

  FrameWriter& writer_;
  EngineLog& log_;
  const quorin::QuorinKeyMaterial* keys_;
  std::string keys_error_;
  StreamSocketFn stream_socket_ = quorin::session_stream_socket;
  std::uint16_t session_port_ = 0;
  LinkModeReports* link_reports_ = nullptr;
  // The library keeps pointers to these for a hole-punch session's life.
  const quorin::QuorinPsnHosts hosts_;
  const quorin::QuorinStunSettings stun_;
  std::unique_ptr<PlaySession> play_;
};

}  // namespace ostrel
