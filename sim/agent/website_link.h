// agent-sim's website mode: the agent joins its inbox topic on the service's
// realtime channel (Phoenix messages over a secure WebSocket) and takes each
// "play" broadcast there. It answers on the reply topic the play names, as
// "signal" broadcasts marked from "home", and takes the launcher's signals
// there only with the nonce whose SHA-256 is the play's reply. Plays run one
// after another, each through a new script.
#pragma once

#include <string>

#include "agent_script.h"

namespace agent_sim {

struct WebsiteOptions {
  std::string base;     // the account backend's address, "https://host:port"
  std::string apikey;   // its publishable key
  std::string inbox;    // the topic name the tickets give (without "realtime:")
  std::string ca_file;  // the authority the service's certificate is checked with
};

// Runs until the connection ends; returns the exit code.
int RunThroughWebsite(const WebsiteOptions& options, const ScriptSettings& settings);

// The reply a nonce stands for: the lowercase hexadecimal SHA-256 of its text.
std::string ReplyOfNonce(const std::string& nonce);

}  // namespace agent_sim
