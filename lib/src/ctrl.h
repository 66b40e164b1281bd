// Ctrl: the session's control channel to the console on TCP 9295. It runs on
// its own thread ("Quorin Ctrl"), started by the session thread, and reports
// through the session's flags, event callback and display-state callback.
//
// Other threads only queue messages, store a login PIN, send the few direct
// messages or stop it; the Ctrl thread owns the socket and the receive buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ctrl_frames.h"
#include "platform/net_stream.h"
#include "platform/pipe_io.h"
#include "quorin/error.h"

namespace quorin {

struct QuorinSession;

struct QuorinCtrl {
  QuorinSession* session = nullptr;
  std::thread thread;

  // Guards everything below except the socket and the receive buffer, which
  // only the Ctrl thread touches, and send_mutex's fields.
  std::mutex mutex;
  bool should_stop = false;
  std::unique_ptr<platform::CancelToken> stop_token;   // ends connects and request waits
  std::unique_ptr<platform::CancelToken> notif_token;  // wakes the message loop
  struct Queued {
    std::uint16_t type;
    std::vector<std::uint8_t> payload;
  };
  std::deque<Queued> queue;
  std::vector<std::uint8_t> login_pin;
  bool login_pin_pending = false;
  CtrlLoginState login;      // Ctrl thread only
  CtrlDisplayState display;  // Ctrl thread only
  std::uint32_t keyboard_text_counter = 0;

  // The queue and the direct sends share one counter and one socket: every
  // send holds this lock for its encryption and its writes.
  std::mutex send_mutex;
  std::uint64_t send_counter = 0;
  std::uint64_t recv_counter = 0;  // Ctrl thread only
  platform::TcpStream sock;

  CtrlReceiveBuffer recv_buf;
};

QuorinError ctrl_init(QuorinCtrl* ctrl, QuorinSession* session);
QuorinError ctrl_start(QuorinCtrl* ctrl);
void ctrl_stop(QuorinCtrl* ctrl);
void ctrl_join(QuorinCtrl* ctrl);
void ctrl_fini(QuorinCtrl* ctrl);

// Queues a copy and wakes the Ctrl thread, which sends queued messages in order.
QuorinError ctrl_send_message(QuorinCtrl* ctrl, std::uint16_t type, const std::uint8_t* payload, std::size_t size);
// Sends at once on the calling thread.
QuorinError ctrl_send_message_direct(QuorinCtrl* ctrl, std::uint16_t type, const std::uint8_t* payload,
                                     std::size_t size);
QuorinError ctrl_set_login_pin(QuorinCtrl* ctrl, const std::uint8_t* pin, std::size_t size);
QuorinError ctrl_keyboard_set_text(QuorinCtrl* ctrl, const char* text);

// The session thread's fallback when no session id arrived: sets a generated
// id (unless a real one came meanwhile) and enables the features.
QuorinError ctrl_set_fallback_session_id(QuorinCtrl* ctrl);

// Checks the console's answer to the start request (its header, through the
// blank line): status, RP-Server-Type with the downgrade it asks for, and
// RP-Prohibit. The Ctrl thread's step, exposed for the fuzz target.
QuorinError ctrl_check_response(QuorinCtrl* ctrl, const char* header, std::size_t header_size);

}  // namespace quorin
