// The console's part in an internet session through PSN: linked to the
// local PSN (service-sim --psn-console-link) from behind its router, it
// learns its public address from a STUN server, sends its OFFER for the
// control path, probes the client's candidates, answers the client's
// ACCEPT with its own, and then does the same for the data path. What it
// serves on the punched paths is psn_services.h. Written apart from the
// client library: its own STUN request, session-message texts and probes.
//
// Events go to standard output ("console-sim: psn ..."): "psn control path
// up", "psn data path up", and the services' own lines.
#pragma once

#include <string>
#include <vector>

namespace sim {

// console-sim --psn-link HOST:PORT --psn-stun HOST:PORT [--keys FILE ...]:
// runs until the link closes (or the process is ended). The exit status.
int psn_console_main(const std::vector<std::string>& args);

}  // namespace sim
