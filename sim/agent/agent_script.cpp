/*
 * Turns each launcher message into log lines and an ordered list of JSON replies, following the
 * agent's script. OnText parses the text for OnMessage, which dispatches on "type" to OnPlay,
 * OnAnswer or a stop. The played_ flag links them: one play per script, and an answer is refused
 * until a play has passed its checks. The media hooks supply the offer and take the answer;
 * without an offer hook the fixed SDP is sent.
 */
#include "agent_script.h"

#include <utility>

namespace agent_sim {

namespace {

using nlohmann::json;

// True only for a present JSON integer of at least `least`; a float such as 30.0 fails.
bool IsIntAtLeast(const json& m, const char* name, long long least) {
  const auto it = m.find(name);
  return it != m.end() && it->is_number_integer() && it->get<long long>() >= least;
}

std::string TypeOf(const json& m) {
  const auto it = m.find("type");
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Splits at the first colon: "error:busy" gives kError with reason "busy". A non-empty reason is
// required for error, ended and error-after-ended and refused for the rest, so "error" alone or
// "waking:x" fails.
bool ParseScript(const std::string& text, Script& script, std::string& reason) {
  const auto colon = text.find(':');
  const std::string name = text.substr(0, colon);
  reason = colon == std::string::npos ? std::string() : text.substr(colon + 1);
  const bool needs_reason = name == "error" || name == "ended" || name == "error-after-ended";
  if (needs_reason != !reason.empty()) return false;
  if (name == "accepted")
    script = Script::kAccepted;
  else if (name == "waking")
    script = Script::kWaking;
  else if (name == "error")
    script = Script::kError;
  else if (name == "ended")
    script = Script::kEnded;
  else if (name == "error-after-ended")
    script = Script::kErrorAfterEnded;
  else if (name == "foreign")
    script = Script::kForeign;
  else if (name == "silent")
    script = Script::kSilent;
  else
    return false;
  return true;
}

const std::string& FixedOffer() {
  static const std::string offer =
      "v=0\r\n"
      "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=group:BUNDLE 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:agsm\r\n"
      "a=ice-pwd:agentsimulatorpassword00\r\n"
      "a=fingerprint:sha-256 "
      "5A:9C:0E:13:22:7B:41:D8:6F:03:C4:9A:11:E2:7D:50:B6:38:AF:02:91:CC:4E:7A:18:D3:65:0B:F9:24:87:E1\r\n"
      "a=setup:actpass\r\n"
      "a=mid:0\r\n"
      "a=sendonly\r\n"
      "a=rtcp-mux\r\n"
      "a=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
  return offer;
}

AgentScript::AgentScript(const ScriptSettings& settings, std::string credential_field)
    : settings_(settings), credential_field_(std::move(credential_field)) {}

std::vector<json> AgentScript::OnText(const std::string& text, std::vector<std::string>& log) {
  // Parsing without exceptions turns malformed text into a discarded value, which is not an object
  // and so is logged as a bad message instead of throwing.
  return OnMessage(json::parse(text, nullptr, false), log);
}

std::vector<json> AgentScript::OnMessage(const json& m, std::vector<std::string>& log) {
  if (!m.is_object()) {
    log.push_back("bad message: not a JSON object");
    return {};
  }
  const std::string type = TypeOf(m);
  if (type == "play") return OnPlay(m, log);
  if (type == "answer") return OnAnswer(m, log);
  if (type == "stop") {
    log.push_back(m.size() == 1 ? "got stop" : "bad stop: fields beside \"type\"");
    stopped_ = true;
    return {};
  }
  log.push_back("bad message: type \"" + type + "\"");
  return {};
}

// Only the first failed check is logged; a refused play gets no reply and leaves played_ unset.
std::vector<json> AgentScript::OnPlay(const json& m, std::vector<std::string>& log) {
  const auto token = m.find(credential_field_);
  const auto codec = m.find("codec");
  std::string why;
  // The six fields are type, the credential field, resolution, fps, kbps and codec; any other key
  // is refused.
  if (played_)
    why = "a second play";
  else if (token == m.end() || !token->is_string())
    why = "no " + credential_field_;
  // A launcher with no bitrate setting sends 0: the agent picks its own.
  else if (!IsIntAtLeast(m, "resolution", 1) || !IsIntAtLeast(m, "fps", 1) || !IsIntAtLeast(m, "kbps", 0))
    why = "resolution and fps must be positive integers, kbps an integer of at least 0";
  else if (codec == m.end() || !codec->is_string() || (*codec != "hevc" && *codec != "h264"))
    why = "codec must be \"hevc\" or \"h264\"";
  else if (m.size() != 6)
    why = "unexpected fields";
  if (!why.empty()) {
    log.push_back("bad play: " + why);
    return {};
  }
  // Set before the credential check, so after a wrong token any later play is refused as a second
  // play.
  played_ = true;
  log.push_back("got play " + codec->get<std::string>() + " " + std::to_string(m["resolution"].get<int>()) + "p" +
                std::to_string(m["fps"].get<int>()) + " " + std::to_string(m["kbps"].get<int>()) + " kbps");
  // A wrong credential is answered with not_allowed even under the silent script.
  if (*token != settings_.credential) return {json{{"type", "error"}, {"reason", "not_allowed"}}};
  if (settings_.script == Script::kSilent) return {};
  if (settings_.script == Script::kError) return {json{{"type", "error"}, {"reason", settings_.reason}}};
  const int kbps = m["kbps"].get<int>();
  // A kbps of 0 falls back to PlayRequest's default, so a play asking 0 streams at 10000.
  const PlayRequest play{m["resolution"].get<int>(), m["fps"].get<int>(), kbps > 0 ? kbps : PlayRequest{}.kbps,
                         *codec == "hevc"};
  const std::string sdp = settings_.media.offer ? settings_.media.offer(play) : FixedOffer();
  if (sdp.empty()) return {json{{"type", "error"}, {"reason", "media_failed"}}};
  const json offer{{"type", "offer"}, {"sdp", sdp}};
  // The offer always comes last; kForeign sends a "stranger" error before accepted. kError and
  // kSilent returned above, and kEnded and kErrorAfterEnded act only on the answer.
  switch (settings_.script) {
    case Script::kWaking: return {json{{"type", "accepted"}, {"console", "PS5-SIM"}, {"waking", true}}, offer};
    case Script::kForeign:
      return {json{{"type", "error"}, {"reason", "not_allowed"}, {"from", "stranger"}},
              json{{"type", "accepted"}, {"console", "PS5-SIM"}, {"waking", false}}, offer};
    default: return {json{{"type", "accepted"}, {"console", "PS5-SIM"}, {"waking", false}}, offer};
  }
}

// rfind at position 0 is a prefix test; the answer must hold exactly type and sdp and follow an
// accepted play.
std::vector<json> AgentScript::OnAnswer(const json& m, std::vector<std::string>& log) {
  const auto sdp = m.find("sdp");
  if (!played_ || sdp == m.end() || !sdp->is_string() || sdp->get<std::string>().rfind("v=0", 0) != 0 ||
      m.size() != 2) {
    log.push_back("bad answer: it needs a play first and an SDP beginning with v=0");
    return {};
  }
  log.push_back("got answer of " + std::to_string(sdp->get_ref<const std::string&>().size()) + " bytes");
  if (settings_.media.answer) settings_.media.answer(sdp->get<std::string>());
  if (settings_.script == Script::kEnded) return {json{{"type", "ended"}, {"reason", settings_.reason}}};
  if (settings_.script == Script::kErrorAfterEnded)
    return {json{{"type", "ended"}, {"reason", settings_.reason}}, json{{"type", "error"}, {"reason", "not_allowed"}}};
  return {};
}

}  // namespace agent_sim
