// The session's own state: the library's threads and components share it;
// owners outside the library see only quorin/session.h.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net_socket.h"
#include "platform/pipe_io.h"
#include "quorin/ecdh.h"
#include "quorin/rpcrypt.h"
#include "quorin/session.h"

namespace quorin {

struct QuorinStreamConnection;
struct QuorinCtrl;
class SessionPsnConnection;

struct QuorinSession {
  QuorinSession();
  ~QuorinSession();
  QuorinSession(const QuorinSession&) = delete;
  QuorinSession& operator=(const QuorinSession&) = delete;

  const QuorinLog* log = nullptr;
  SessionParams params;  // the connect-info copy (keys wiped at fini)

  // Guards everything below that the session thread and others share.
  std::mutex state_mutex;
  std::condition_variable state_cond;
  // Cancelled by session_stop; ends every network wait of the session.
  std::unique_ptr<platform::CancelToken> stop_token;

  std::int32_t target = QUORIN_TARGET_PS5_1;
  std::vector<platform::SockAddr> addresses;  // resolved host, tried in turn
  platform::SockAddr console_addr;            // the address that answered the session request
  std::string host_text;                      // numeric, "unknown" when it cannot be printed

  std::uint8_t nonce[16] = {};
  RpCipher rpcrypt;
  std::string session_id;  // at most 79 characters
  std::uint8_t handshake_key[16] = {};
  QuorinECDH ecdh;
  std::uint8_t did[32] = {};

  std::uint32_t inbound_mtu = 0;
  std::uint32_t outbound_mtu = 0;
  std::uint64_t round_trip_us = 0;
  bool dont_fragment = true;

  bool should_stop = false;
  bool ctrl_failed = false;
  bool ctrl_session_id_received = false;
  bool ctrl_login_pin_requested = false;
  bool login_pin_entered = false;
  std::vector<std::uint8_t> login_pin;
  bool psn_regist_done = false;
  bool switch_ack_received = false;

  QuorinQuitReason quit_reason = QUORIN_QUIT_REASON_NONE;
  std::string quit_reason_text;

  // Set by the owner between session_init and session_start.
  SessionEventCb event_cb = nullptr;
  void* event_cb_user = nullptr;
  SessionDisplayStateCb display_state_cb = nullptr;
  void* display_state_cb_user = nullptr;
  QuorinVideoSampleCb video_sample_cb = nullptr;
  void* video_sample_cb_user = nullptr;
  QuorinAudioSink audio_sink;
  QuorinAudioSink haptics_sink;

  // The latest controller state, under its own lock.
  std::mutex controller_state_mutex;
  ControllerState controller_state;

  std::unique_ptr<QuorinCtrl> ctrl;
  // The PSN connection session_init built from params.holepunch (then
  // params.psn points to it).
  std::unique_ptr<SessionPsnConnection> psn_connection;
  QuorinStreamConnection* stream_connection = nullptr;  // owned
  std::jthread thread;                                  // "Quorin Session"
};

// Delivers an event to the owner's callback on the calling thread (for the
// stream connection and the receivers).
void session_send_event(QuorinSession* session, const SessionEvent& event);

}  // namespace quorin
