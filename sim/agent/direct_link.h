// agent-sim's direct mode: a secure WebSocket on the loopback address, one
// launcher connection at a time, each played through the script.
#pragma once

#include <string>

#include "agent_script.h"

namespace agent_sim {

struct DirectOptions {
  unsigned short port = 0;  // 0: any free port
  std::string cert_out;     // where the made certificate is written, if anywhere
};

// Serves until the process ends; returns an exit code when it cannot start.
int RunDirect(const DirectOptions& options, const ScriptSettings& settings);

}  // namespace agent_sim
