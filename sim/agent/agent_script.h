// What the scripted console agent says to a launcher in direct mode: it
// checks each message the launcher sends against the agent's side of the
// signalling, and answers as its script asks. No sockets here.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "play_request.h"

namespace agent_sim {

enum class Script {
  kAccepted,         // "accepted" (not waking), then the offer
  kWaking,           // "accepted" with waking, then the offer
  kError,            // "error" with the reason
  kEnded,            // after the answer: "ended" with the reason
  kErrorAfterEnded,  // after the answer: "ended" with the reason, then "error"
  kForeign,          // a signal marked as not from "home" before "accepted"
  kSilent,           // nothing at all
};

// "accepted", "waking", "error:<reason>", "ended:<reason>",
// "error-after-ended:<reason>", "foreign", "silent". False when unknown.
bool ParseScript(const std::string& text, Script& script, std::string& reason);

// A fixed, well-formed SDP offer with one H.264 video section.
const std::string& FixedOffer();

// The media side: where the offer comes from (the fixed offer when unset;
// an empty offer ends the play with the error "media_failed") and who takes
// the launcher's answer.
struct MediaHooks {
  std::function<std::string(const PlayRequest&)> offer;
  std::function<void(const std::string& sdp)> answer;
};

class AgentScript {
 public:
  AgentScript(Script script, std::string reason, std::string token, MediaHooks media = {});

  // The replies to one text message from the launcher, in order. Every
  // message is also described in one log line ("got play", "bad answer: ...").
  std::vector<nlohmann::json> OnText(const std::string& text, std::vector<std::string>& log);
  bool stopped() const { return stopped_; }

 private:
  std::vector<nlohmann::json> OnPlay(const nlohmann::json& m, std::vector<std::string>& log);
  std::vector<nlohmann::json> OnAnswer(const nlohmann::json& m, std::vector<std::string>& log);

  Script script_;
  std::string reason_;
  std::string token_;
  MediaHooks media_;
  bool played_ = false;
  bool stopped_ = false;
};

}  // namespace agent_sim
