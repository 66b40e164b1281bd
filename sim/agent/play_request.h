// What a launcher's "play" asks the agent to stream.
#pragma once

namespace agent_sim {

struct PlayRequest {
  int resolution = 720;  // picture height
  int fps = 60;
  int kbps = 10000;
  bool hevc = false;
};

}  // namespace agent_sim
