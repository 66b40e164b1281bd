// PSN's list of the account's consoles (the client list of the cloud-assisted
// navigation API) and the push-server lookup.
#pragma once

#include <optional>
#include <string>

#include "exchange.h"
#include "faults.h"
#include "psn_oauth.h"
#include "psn_options.h"

namespace service_sim {

class PsnDevices {
 public:
  PsnDevices(const PsnOptions& options, const Faults& faults, const PsnOAuth& oauth);
  // "HOST:PORT" of the push-notification WebSocket.
  void SetPushServer(const std::string& host_port) { push_server_ = host_port; }
  // The answer, or nothing when the path is not one of these.
  std::optional<Reply> Handle(const Request& request);

 private:
  const PsnOptions& options_;
  const Faults& faults_;
  const PsnOAuth& oauth_;
  std::string push_server_;
};

}  // namespace service_sim
