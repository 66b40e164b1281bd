// Test helper: agent-sim in website mode, joined on its inbox topic on a
// running service-sim's realtime channel, before any play is asked for.
#pragma once

#include <signal.h>

#include <string>

#include "child_output.h"
#include "service_sim_fixture.h"

namespace testing_support {

// The inbox and ticket that service-sim hands out with every play session
// (its --inbox and --ticket) and agent-sim expects.
inline const std::string kAgentInbox = "agent-inbox-7";
inline const std::string kAgentTicket = "ticket-7f3a91";

inline std::vector<std::string> PlaySessionArgs() {
  return {"--inbox", kAgentInbox, "--ticket", kAgentTicket};
}

class WebsiteAgent {
 public:
  // Without media the agent offers a fixed SDP, for signalling alone;
  // `extra` adds options such as its media faults.
  WebsiteAgent(const ServiceSim& sim, const std::string& script, bool media = false,
               const std::vector<std::string>& extra = {})
      : child_(CORVANE_TEST_AGENT_SIM, Args(sim, script, media, extra)) {
    // A play broadcast before the agent has joined would reach nobody.
    ready_ = child_.wait_for_line("agent-sim: joined realtime:" + kAgentInbox, 10000);
  }
  ~WebsiteAgent() {
    child_.signal(SIGTERM);
    child_.finish(5000);
  }

  bool ready() const { return ready_; }
  bool WaitFor(const std::string& text, int timeout_ms = 10000) { return child_.wait_for_line(text, timeout_ms); }
  const std::vector<std::string>& lines() const { return child_.lines(); }

 private:
  static std::vector<std::string> Args(const ServiceSim& sim, const std::string& script, bool media,
                                       const std::vector<std::string>& extra) {
    std::vector<std::string> args = {
        "--token", kAgentTicket, "--media", media ? "on" : "off", "--website", sim.url(""), "--apikey", sim.apikey(),
        "--inbox", kAgentInbox,  "--ca",    sim.ca_file(),        "--script",  script};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  test_env::ChildOutput child_;
  bool ready_ = false;
};

}  // namespace testing_support
