/*
 * Keeps at most one media peer behind a mutex. Offer replaces any previous peer with a new one and
 * returns its SDP. Answer completes the peer or drops it when refused, and Stop drops it. Command
 * turns a text line into a relayed message for the current peer.
 */
#include "agent_media.h"

#include "agent_peer.h"
#include "relay_messages.h"

namespace agent_sim {

AgentMedia::AgentMedia(sim::MediaSettings& faults, sim::FrameTimes* frame_times, Say say)
    : faults_(faults), frame_times_(frame_times), say_(std::move(say)) {}

AgentMedia::~AgentMedia() = default;

std::string AgentMedia::Offer(const PlayRequest& play) {
  std::lock_guard lock(mutex_);
  // The old peer ends before the new one is built, so two pipelines never run at once.
  peer_.reset();
  std::string error;
  peer_ = AgentPeer::Create(play, faults_, frame_times_, say_, &error);
  std::string sdp = peer_ ? peer_->Offer(&error) : std::string();
  if (sdp.empty()) {
    say_("media failed: " + error);
    peer_.reset();
  }
  return sdp;
}

void AgentMedia::Answer(const std::string& sdp) {
  std::lock_guard lock(mutex_);
  std::string error;
  if (!peer_) return;
  if (peer_->Answer(sdp, &error)) {
    say_("media answer applied");
    return;
  }
  // Signalling tests answer with a stand-in; the media side just ends.
  say_("media answer refused: " + error);
  peer_.reset();
}

void AgentMedia::Stop() {
  std::lock_guard lock(mutex_);
  peer_.reset();
}

void AgentMedia::Command(const std::string& line) {
  // Parsed before the lock is taken; a bad line is reported even when there is no peer.
  const auto message = RelayCommand(line);
  if (!message) {
    say_("bad command: " + line);
    return;
  }
  std::lock_guard lock(mutex_);
  if (peer_) peer_->Relay(*message);
}

}  // namespace agent_sim
