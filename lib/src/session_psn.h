// The seam where a session reached through PSN departs from the local
// network: the automatic registration, the session request over RUDP, the
// hole for the data connection and the switch to the stream connection. The
// internet-play code implements it; on the local network SessionParams::psn is
// null and none of this runs.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "quorin/error.h"
#include "session_internal.h"

namespace quorin {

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

  // Creates the offer, punches the data hole and hands over its socket.
  virtual QuorinError punch_data_hole(QuorinSession* session, int* data_socket) = 0;

  // Sends the switch-to-stream-connection message over RUDP.
  virtual QuorinError send_switch_to_stream(QuorinSession* session) = 0;
};

}  // namespace quorin
