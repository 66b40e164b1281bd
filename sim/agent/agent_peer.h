// The agent's WebRTC peer on GStreamer's webrtcbin: it offers the console's
// picture (H.264, or H.265 when the play asks for HEVC) and an Opus tone as
// send-only tracks, and the data channels "relay" and "input". The offer
// carries every local candidate, since the signalling has no trickle message.
//
// Video leaves the payloader into an RtpSender (history, faults, resends) and
// re-enters before webrtcbin, so faults and resends happen before SRTP.
// Incoming RTCP feedback is read from webrtcbin's own RTP session: its
// "on-feedback-rtcp" signal hands over every feedback message with its media
// SSRC and FCI, before the session acts on it. Generic negative
// acknowledgements resend from the history; picture-loss indications make
// the next frame a key frame.
//
// Once "relay" opens, the peer relays the streaming state (140) and then
// statistics (151) once a second, as the console's engine would.
//
// Offer() and Answer() are called by one signalling thread; everything else
// runs on GStreamer's threads and the peer's own named threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "media_faults.h"
#include "play_request.h"

namespace sim {
class FrameTimes;
}

namespace agent_sim {

class AgentPeer {
 public:
  using Say = std::function<void(const std::string&)>;

  // Null with `error` set when the pipeline cannot be built. `faults` and
  // `frame_times` (may be null) outlive the peer.
  static std::unique_ptr<AgentPeer> Create(const PlayRequest& play, sim::MediaSettings& faults,
                                           sim::FrameTimes* frame_times, Say say, std::string* error);
  ~AgentPeer();
  AgentPeer(const AgentPeer&) = delete;
  AgentPeer& operator=(const AgentPeer&) = delete;

  // Creates the offer and waits (at most 5 s) for candidate gathering. The
  // SDP text, or empty with `error` set.
  std::string Offer(std::string* error);
  // Applies the launcher's answer; false with `error` set when it does not apply.
  bool Answer(const std::string& sdp, std::string* error);
  // One relayed engine message (type and payload) on "relay"; dropped while
  // the channel is not open.
  void Relay(std::span<const std::uint8_t> message);

  struct Impl;

 private:
  explicit AgentPeer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent_sim
