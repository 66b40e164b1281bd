// ostrel-ctl search: runs the console search and prints the consoles each
// time the engine reports a change (ConsolesFound).
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ctl.h"
#include "ostrel/messages.h"

namespace ctl {

namespace {

const char* state_text(std::uint8_t state) {
  switch (state) {
    case 1: return "ready";
    case 2: return "standby";
    default: return "unknown";
  }
}

bool print_consoles(const corvane::EngineMessage& msg) {
  ostrel::PayloadReader r(msg.payload);
  const std::uint32_t count = r.u32();
  std::printf("%u console(s)\n", count);
  for (std::uint32_t i = 0; i < count && r.ok(); i++) {
    const std::uint8_t state = r.u8();
    const std::string name = r.string();
    const std::string address = r.string();
    const std::string id = r.string();
    const std::string version = r.string();
    const std::string app = r.string();
    const bool ps5 = r.u8() != 0;
    const std::uint32_t target = r.u32();
    if (!r.ok()) break;
    std::printf("  %-7s %s '%s' at %s, host id %s, system %s, target %u%s%s\n", state_text(state), ps5 ? "PS5" : "PS4",
                name.c_str(), address.c_str(), id.c_str(), version.c_str(), target, app.empty() ? "" : ", running ",
                app.c_str());
  }
  std::fflush(stdout);
  return r.ok();
}

}  // namespace

int cmd_search(Args& args) {
  std::vector<std::string> addresses;
  while (auto a = args.take_option("--address")) addresses.push_back(*a);
  double seconds = 10;
  try {
    if (auto v = args.take_option("--duration")) seconds = std::stod(*v);
  } catch (const std::exception&) {
    seconds = -1;
  }
  if (seconds < 0 || !args.rest.empty()) {
    std::fprintf(stderr, "usage: ostrel-ctl search [--address IPV4]... [--duration SECONDS]\n");
    return 2;
  }

  EngineLink link(args.engine);
  if (!link.ready()) return 1;
  corvane::OutgoingMessage start(ostrel::msg_type(ostrel::Msg::SearchStart));
  start.u32(static_cast<std::uint32_t>(addresses.size()));
  for (const std::string& a : addresses) start.string(a);
  if (!link.host().Send(start)) {
    std::fprintf(stderr, "could not talk to the engine\n");
    return 1;
  }

  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) break;
    auto msg = link.wait_for(ostrel::msg_type(ostrel::Msg::ConsolesFound), static_cast<int>(left));
    if (!msg) break;
    if (!print_consoles(*msg)) std::fprintf(stderr, "a ConsolesFound message was incomplete\n");
  }
  corvane::OutgoingMessage stop(ostrel::msg_type(ostrel::Msg::SearchStop));
  link.host().Send(stop);
  return 0;
}

}  // namespace ctl
