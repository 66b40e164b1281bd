// agent-sim's output: one line per event, which tests wait for.
#pragma once

#include <cstdio>
#include <string>

namespace agent_sim {

inline void Say(const std::string& line) {
  std::printf("agent-sim: %s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace agent_sim
