// The PSN side of the service: OAuth, the web APIs and the session manager
// on one HTTPS port with a certificate of its own, the push-notification
// WebSocket on another (with the chain its option asks for), and the
// intermediates' "CA Issuers" files on plain HTTP.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "faults.h"
#include "psn_aia.h"
#include "psn_console_link.h"
#include "psn_devices.h"
#include "psn_oauth.h"
#include "psn_options.h"
#include "psn_sessions.h"
#include "server.h"
#include "test_ca.h"

namespace service_sim {

class PsnSide {
 public:
  // `base` gives the bind address and the slow fault's hold.
  PsnSide(PsnOptions options, const TestAuthority& authority, const Faults& faults, const ServerOptions& base);
  ~PsnSide();

  // Makes the certificates, listens on every port and prints them; false
  // with *error when any of it fails.
  bool Start(std::string* error);
  // Ends every connection and joins the threads.
  void Stop();
  // Every PSN access token ends now (the next request gets 401).
  void ExpireAccessTokens() { oauth_.ExpireAccessTokens(); }

 private:
  bool PushUpgrade(const HttpRequest& request, TlsStream& tls);

  PsnOptions options_;
  const TestAuthority& authority_;
  const Faults& faults_;
  ServerOptions base_;
  PsnOAuth oauth_;
  PsnDevices devices_;
  PsnSessions sessions_;
  AiaServer issuers_;
  std::unique_ptr<Server> api_, push_;
  std::unique_ptr<PsnConsoleLink> console_link_;
  std::thread api_thread_, push_thread_;
};

}  // namespace service_sim
