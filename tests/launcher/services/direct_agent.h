// Test helpers for a console agent in direct mode: the address it prints
// once it listens, and a play request for it with the token the test agents
// expect.
#pragma once

#include <string>

#include "child_output.h"
#include "home_link.h"

namespace test_env {

// The text after `ready` on the agent's first line that starts with it;
// empty when no such line came within the time.
inline std::string ListeningAddress(ChildOutput& child, const std::string& ready, int timeout_ms) {
  if (!child.wait_for_line(ready, timeout_ms)) return {};
  for (const auto& line : child.lines())
    if (line.rfind(ready, 0) == 0) return line.substr(ready.size());
  return {};
}

inline corvane::HomeRequest DirectHomeRequest(const std::string& address) {
  corvane::HomeRequest r;
  r.direct_address = address;
  r.token_or_ticket = "home-token";
  r.resolution = 720;
  r.fps = 30;
  r.kbps = 5000;
  return r;
}

}  // namespace test_env
