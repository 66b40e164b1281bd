// What the scripted console agent says to a launcher, in either mode: it
// checks each message the launcher sends against the agent's side of the
// signalling, and answers as its script asks. No sockets here: the direct
// WebSocket and the website's realtime channel (direct_link, website_link)
// hand it the messages and carry its replies.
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

// The agent's media side as the script sees it: the offer it makes for a
// play (the fixed offer unless the media side gives its own; an empty offer
// ends the play with the error "media_failed") and who takes the launcher's
// answer.
struct MediaHooks {
  std::function<std::string(const PlayRequest&)> offer = [](const PlayRequest&) { return FixedOffer(); };
  std::function<void(const std::string& sdp)> answer;  // may be empty
  std::function<void()> stop;                          // the play is over; may be empty
};

// What the agent was started with, the same in both modes.
struct ScriptSettings {
  Script script = Script::kAccepted;
  std::string reason;      // for the scripts that send one
  std::string credential;  // the token (direct) or ticket (website) a play must carry
  MediaHooks media;
};

class AgentScript {
 public:
  // credential_field: the play's key for the credential, "token" in direct
  // mode, "ticket" through the website.
  AgentScript(const ScriptSettings& settings, std::string credential_field);

  // The replies to one message from the launcher, in order: {"type": ...}
  // with the fields of its kind. Every message is also described in one
  // log line ("got play", "bad answer: ...").
  std::vector<nlohmann::json> OnMessage(const nlohmann::json& m, std::vector<std::string>& log);
  // The same for a message's text.
  std::vector<nlohmann::json> OnText(const std::string& text, std::vector<std::string>& log);
  bool stopped() const { return stopped_; }

 private:
  std::vector<nlohmann::json> OnPlay(const nlohmann::json& m, std::vector<std::string>& log);
  std::vector<nlohmann::json> OnAnswer(const nlohmann::json& m, std::vector<std::string>& log);

  ScriptSettings settings_;
  std::string credential_field_;
  bool played_ = false;
  bool stopped_ = false;
};

}  // namespace agent_sim
