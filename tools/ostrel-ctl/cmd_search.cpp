// ostrel-ctl search: runs the console search and prints the consoles each
// time the engine reports a change (ConsolesFound).
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ctl.h"
#include "ostrel/messages.h"
#include "ostrel/search_messages.h"

namespace ctl {

namespace {

// Any state other than Ready or Standby prints as "unknown".
const char* state_text(ostrel::ConsoleState state) {
  switch (state) {
    case ostrel::ConsoleState::Ready: return "ready";
    case ostrel::ConsoleState::Standby: return "standby";
    default: return "unknown";
  }
}

// Returns false, printing nothing, when the payload cannot be read. The flush makes each list
// appear at once even when stdout is piped while the search keeps running.
bool print_consoles(const corvane::EngineMessage& msg) {
  const auto consoles = ostrel::read_consoles_found(msg.payload);
  if (!consoles) return false;
  std::printf("%zu console(s)\n", consoles->size());
  for (const auto& c : *consoles)
    std::printf("  %-7s %s '%s' at %s, host id %s, system %s, target %u%s%s\n", state_text(c.state),
                c.ps5 ? "PS5" : "PS4", c.name.c_str(), c.address.c_str(), c.host_id.c_str(), c.system_version.c_str(),
                c.target, c.running_app.empty() ? "" : ", running ", c.running_app.c_str());
  std::fflush(stdout);
  return true;
}

}  // namespace

int cmd_search(Args& args) {
  std::vector<std::string> addresses;
  while (auto a = args.take_option("--address")) addresses.push_back(*a);
  double seconds = 10;
  try {
    if (auto v = args.take_option("--duration")) seconds = std::stod(*v);
  } catch (const std::exception&) {
    // An unparsable duration becomes -1, so it takes the same usage path as a negative one.
    seconds = -1;
  }
  if (seconds < 0 || !args.rest.empty()) {
    std::fprintf(stderr, "usage: ostrel-ctl search [--address IPV4]... [--duration SECONDS]\n");
    return 2;
  }

  EngineLink link(args.engine);
  if (!link.ready()) return 1;
  corvane::OutgoingMessage start = ostrel::build_search_start(addresses);
  if (!link.host().Send(start)) {
    std::fprintf(stderr, "could not talk to the engine\n");
    return 1;
  }

  using clock = std::chrono::steady_clock;
  // For example, --duration 2.5 gives a deadline 2500 ms from now. A duration of 0 ends the loop
  // at once, but start and stop are still sent.
  const auto deadline = clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) break;
    // Each wait is bounded by the time left, so the run ends at the deadline however many messages
    // arrive. Each message prints the whole list again.
    auto msg = link.wait_for(ostrel::msg_type(ostrel::Msg::ConsolesFound), static_cast<int>(left));
    if (!msg) break;
    if (!print_consoles(*msg)) std::fprintf(stderr, "a ConsolesFound message was incomplete\n");
  }
  // SearchStop is sent on every way out of the loop. Its send result is not checked, and the exit
  // code stays 0.
  corvane::OutgoingMessage stop(ostrel::msg_type(ostrel::Msg::SearchStop));
  link.host().Send(stop);
  return 0;
}

}  // namespace ctl
