// The agent's media side for one launcher at a time: a new play builds a new
// WebRTC peer (the previous one ends), the answer completes it, the stop or
// the end of the connection ends it. Commands read from standard input send
// relayed engine messages on the peer's "relay" channel.
//
// Thread-safe: the signalling thread and the command reader share it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "play_request.h"

namespace sim {
class FrameTimes;
struct MediaSettings;
}  // namespace sim

namespace agent_sim {

class AgentPeer;

class AgentMedia {
 public:
  using Say = std::function<void(const std::string&)>;
  // `faults` and `frame_times` (may be null) outlive the media side.
  AgentMedia(sim::MediaSettings& faults, sim::FrameTimes* frame_times, Say say);
  ~AgentMedia();

  // The offer of a new peer; empty when it could not be made (said why).
  std::string Offer(const PlayRequest& play);
  void Answer(const std::string& sdp);
  void Stop();
  // One command line (see RelayCommand); unknown lines are said to be bad.
  void Command(const std::string& line);

 private:
  sim::MediaSettings& faults_;
  sim::FrameTimes* frame_times_;
  Say say_;
  std::mutex mutex_;
  std::unique_ptr<AgentPeer> peer_;
};

}  // namespace agent_sim
