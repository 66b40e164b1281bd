// Ctrl: the session's control channel to the console on TCP 9295. It runs on
// its own thread ("Quorin Ctrl"), started by the session thread, and reports
// through the session's flags, event callback and display-state callback.
//
// Other threads only queue messages, store a login PIN, send the few direct
// messages or stop it; the Ctrl thread owns the socket and the receive buffer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "ctrl_frames.h"
#include "platform/net_stream.h"
#include "platform/pipe_io.h"
#include "quorin/error.h"
#include "worker.h"

namespace quorin {

struct QuorinSession;

struct QuorinCtrl {
  QuorinSession* session = nullptr;

  // Guards everything below except the socket and the receive buffer, which
  // only the Ctrl thread touches, and the sending fields further down.
  std::mutex mutex;
  bool should_stop = false;
  std::unique_ptr<platform::CancelToken> stop_token;   // ends connects and request waits
  std::unique_ptr<platform::CancelToken> notif_token;  // wakes the message loop
  struct Queued {
    std::uint16_t type;
    std::vector<std::uint8_t> payload;
  };
  std::deque<Queued> queue;
  bool queue_sending = false;  // the queue's head was taken and is being written
  bool loop_running = false;   // the message loop takes from the queue
  std::condition_variable queue_flushed;
  std::vector<std::uint8_t> login_pin;
  bool login_pin_pending = false;
  CtrlLoginState login;      // Ctrl thread only
  CtrlDisplayState display;  // Ctrl thread only
  std::uint32_t keyboard_text_counter = 0;

  // The queue and the direct sends share one counter and one socket, and
  // the console decrypts frames in the order they arrive, so frames must go
  // out in the order of their counters. A sender takes write_mutex first and
  // keeps it through its writes (which may wait up to 5 s); inside it,
  // cipher_mutex covers only taking the counter and encrypting. The receive
  // side never waits for a write: it decrypts with its own counter, and
  // RpCipher serialises its own use.
  std::mutex write_mutex;  // the socket's writes, and its replacement
  std::mutex cipher_mutex;
  std::uint64_t send_counter = 0;  // cipher_mutex
  std::uint64_t recv_counter = 0;  // Ctrl thread only
  platform::TcpStream sock;        // set and closed by the Ctrl thread under write_mutex

  CtrlReceiveBuffer recv_buf;

  // "Quorin Ctrl"; its stop request is ctrl_stop. Last, so that it is joined
  // before the rest goes.
  Worker worker;
};

QuorinError ctrl_init(QuorinCtrl* ctrl, QuorinSession* session);
QuorinError ctrl_start(QuorinCtrl* ctrl);
void ctrl_stop(QuorinCtrl* ctrl);
void ctrl_join(QuorinCtrl* ctrl);
void ctrl_fini(QuorinCtrl* ctrl);

// Queues a copy and wakes the Ctrl thread, which sends queued messages in order.
QuorinError ctrl_send_message(QuorinCtrl* ctrl, std::uint16_t type, const std::uint8_t* payload, std::size_t size);
// Waits until the message loop has written everything queued so far, at most
// `timeout`: SUCCESS, TIMEOUT, or DISCONNECTED when the loop does not run (not
// yet, or no more) with messages left. For a stop that must not lose a
// request just queued, since the stop cancels the writes still waiting.
QuorinError ctrl_flush(QuorinCtrl* ctrl, std::chrono::milliseconds timeout);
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
