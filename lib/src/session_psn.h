// The seam where a session reached through PSN departs from the local
// network: the automatic registration, the session request over RUDP, the
// hole for the data connection and the switch to the stream connection. The
// connection over a hole-punching session (remote/session_psn_connection.h)
// implements it; on the local network the session has none and none of this
// runs.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "quorin/error.h"
#include "session_internal.h"

namespace quorin {

class Rudp;

class SessionPsnConnection {
 public:
  virtual ~SessionPsnConnection() = default;

  // The console's host text and port as the hole-punching session knows them.
  virtual std::string host_text() const = 0;
  virtual std::uint16_t port() const = 0;

  // Creates the RUDP connection on the control socket and registers the PC
  // with the console; on success session->params carries the new keys and
  // psn_regist_done is set, on failure quit_reason 13. Called with the state
  // mutex held through `lock`. The 20 s wait for the keys clears the
  // diagnostics' PSN-keys-timeout flag when it starts and sets it when it runs
  // out (diagnostics_psn_keys_timeout).
  virtual QuorinError register_console(QuorinSession* session, std::unique_lock<std::mutex>& lock) = 0;

  // Sends the session request as one RUDP session message and returns the
  // header of the console's reply.
  virtual QuorinError exchange_session_request(QuorinSession* session, const std::string& request,
                                               std::string* reply_header) = 0;

  // Builds the offer for the data connection (before punching it).
  virtual QuorinError create_data_offer(QuorinSession* session) {
    (void)session;
    return QUORIN_ERR_SUCCESS;
  }

  // Punches the data hole and hands over its socket, which stays the
  // connection's: takers must not close it. Sets session->console_addr to the
  // console's address on that path.
  virtual QuorinError punch_data_hole(QuorinSession* session, int* data_socket) = 0;

  // Sends the switch-to-stream-connection message over RUDP.
  virtual QuorinError send_switch_to_stream(QuorinSession* session) = 0;

  // The RUDP connection Ctrl runs over, or null when there is none (Ctrl's
  // start then fails as an RUDP set-up would).
  virtual Rudp* rudp() { return nullptr; }

  // Ends every network wait of the connection; from session_stop, any thread.
  virtual void stop() {}
};

}  // namespace quorin
