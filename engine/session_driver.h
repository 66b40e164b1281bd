// The play session driver: SessionStart (40) into a running library session,
// everything the session produces forwarded to the client (140 to 155), and
// the client's input (41 to 49) fed into the session.
//
// Threads: requests, start and stop run on the reader thread. Library
// threads only send messages, touch atomics and call the session's own
// thread-safe requests. The statistics thread belongs to the PlaySession and
// is joined before the library session is stopped.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine_log.h"
#include "frame_writer.h"
#include "ostrel/wire.h"
#include "quorin/key_material.h"
#include "quorin/session.h"

namespace ostrel {

struct PlaySession;

class SessionDriver {
 public:
  // The socket the stream sends from, or -1 when it is not open; packet
  // priority marks it once the session is connected. The session's own
  // stream socket unless a test replaces it.
  using StreamSocketFn = std::function<int(quorin::QuorinSession*)>;

  // keys may be null when no key material could be loaded; keys_error then says why.
  SessionDriver(FrameWriter& writer, EngineLog& log, const quorin::QuorinKeyMaterial* keys, std::string keys_error);
  ~SessionDriver();  // stops without acknowledgement
  SessionDriver(const SessionDriver&) = delete;
  SessionDriver& operator=(const SessionDriver&) = delete;

  void set_stream_socket_fn(StreamSocketFn fn) { stream_socket_ = std::move(fn); }
  // Tests move the console's session port; 0 keeps the default.
  void set_session_port(std::uint16_t port) { session_port_ = port; }

  void on_start(PayloadReader& r);              // 40
  void on_stop(PayloadReader& r);               // 41
  void on_controller_state(PayloadReader& r);   // 42
  void on_login_pin(PayloadReader& r);          // 43
  void on_keyframe_request();                   // 44
  void on_microphone_switch(PayloadReader& r);  // 45
  void on_microphone_audio(PayloadReader& r);   // 46
  void on_keyboard_text(PayloadReader& r);      // 47
  void on_keyboard_close(bool accept);          // 48, 49

  // Stops and destroys the session; with acknowledge, sends 152 afterwards
  // (also when no session existed).
  void stop(bool acknowledge);

 private:
  void report_ended_before_start(const std::string& text);

  FrameWriter& writer_;
  EngineLog& log_;
  const quorin::QuorinKeyMaterial* keys_;
  std::string keys_error_;
  StreamSocketFn stream_socket_ = quorin::session_stream_socket;
  std::uint16_t session_port_ = 0;
  std::unique_ptr<PlaySession> play_;
};

}  // namespace ostrel
