/*
 * Holds the table of every fault the service can inject and the set of faults that are switched
 * on. Set checks a setting against the table before storing it. Has and Value are read by
 * connection threads while a control line may Set or Clear, so every access to the set goes
 * through the mutex.
 */
#include "faults.h"

namespace service_sim {

// Each entry gives the name, the "|"-separated values it accepts (empty for a switch that takes
// none) and the text for the usage list; Set walks the table in order and stops at the first
// matching name.
const FaultInfo kFaults[] = {
    {"slow", "", "every HTTP answer held back --slow-ms (past the client's time-outs)"},
    {"big-body", "", "every HTTP answer a 200 with a 9 MiB body"},
    {"not-json", "", "token answers a 200 whose body is not JSON"},
    {"signin", "invalid_credentials|invalid_grant|email_not_confirmed|user_banned|msg|error_description|bare",
     "the password sign-in refused with that answer"},
    {"restore-400", "", "the refresh-token exchange refused with 400"},
    {"profile-401", "", "the profile answered with 401"},
    {"avatar-outside", "", "the profile's avatar path in another user's folder"},
    {"avatar-dotdot", "", "the profile's avatar path climbing out with \"..\""},
    {"picture-5mib", "", "the avatar download 5 MiB long"},
    {"agent", "500|404|error", "the agent heartbeat refused: 500 or 404 with no body, or 403 with an \"error\""},
    {"play-start", "no-session|error|404|503|no-ticket",
     "the play-session start answered 200 without a sessionId, 403 with an \"error\", 404 with no body, 503 "
     "without an \"error\", or 200 without ticket and inbox"},
    {"play-heartbeat", "ended|expired|500",
     "play-session heartbeats answered with status ended and an endReason, status expired alone, or 500"},
    {"play-slow", "", "the play-session start held back --slow-ms"},
    {"realtime-refuse", "", "realtime joins of reply topics (realtime:cv-s-...) refused"},
    {"phx-close", "", "a phx_close on a reply topic right after the launcher's answer has passed through it"},
    {"wrong-host", "", "new TLS connections get a certificate for other-host.invalid"},
    {"ws-binary", "", "a binary message before each realtime reply"},
    {"ws-fragmented", "", "each realtime reply sent in three fragments"},
    {"ws-oversize", "", "a text message over 2 MiB before each realtime reply"},
    {"psn-token", "400|401", "PSN's token endpoint refuses every grant with that status"},
    {"psn-list", "401|no-duid", "PSN's console list answers 401, or lists consoles without their \"duid\""},
    {"psn-session-id-35", "", "new PSN sessions get an id one character short (35)"},
    {"psn-customdata1", "18|21", "the console's key (customData1) decodes to that many bytes"},
    {"psn-no-pong", "", "the push socket leaves the client's pings unanswered"},
    {"psn-terminate", "", "the console sends TERMINATE instead of its OFFER"},
    {"psn-offer-repeat", "", "the console sends its OFFER again when the client's OFFER arrives"},
    {"psn-offer-empty-peer-addr", "", "the console's OFFER leaves \"localPeerAddr\" without a value"},
    {"psn-join-other", "", "another console joins the session instead of the one asked"},
    {"psn-wakeup-404", "", "the PS4 wake-up answers 404"},
    {"psn-delete-other", "", "a deletion of another session arrives after the console's key"},
    {"psn-create-401", "",
     "the session creation answers 401, though the token is good (the push-server lookup passes)"},
    {"psn-delete-own", "start|punch",
     "the client's own session is deleted on PSN while the console is awaited (it never joins), or when the "
     "client's OFFER arrives (no RESULT follows)"},
};
// The element count, computed where the array's length is known.
const std::size_t kFaultCount = sizeof(kFaults) / sizeof(kFaults[0]);

// Splits at the first '=': "signin=msg" gives the name "signin" and the value "msg", and "slow"
// gives an empty value. A switch given a value, or a valued fault given none, is refused.
bool Faults::Set(const std::string& setting) {
  const std::size_t eq = setting.find('=');
  const std::string name = setting.substr(0, eq);
  const std::string value = eq == std::string::npos ? "" : setting.substr(eq + 1);
  for (std::size_t i = 0; i < kFaultCount; ++i) {
    if (name != kFaults[i].name) continue;
    const std::string values = kFaults[i].values;
    if (values.empty() != value.empty()) return false;
    // Wrapping both sides in '|' makes the match whole-word: for psn-customdata1, "1" becomes
    // "|1|", which is not found in "|18|21|" and is refused, while "18" is accepted.
    if (!values.empty() && ("|" + values + "|").find("|" + value + "|") == std::string::npos) return false;
    std::lock_guard lock(mutex_);
    // Setting a fault again replaces its value, because the map holds one value per name.
    set_[name] = value;
    return true;
  }
  // An unknown name falls out of the loop with nothing stored.
  return false;
}

void Faults::Clear(const std::string& name) {
  std::lock_guard lock(mutex_);
  // Clearing a fault that is not set changes nothing.
  set_.erase(name);
}

void Faults::ClearAll() {
  std::lock_guard lock(mutex_);
  set_.clear();
}

bool Faults::Has(const std::string& name) const {
  std::lock_guard lock(mutex_);
  // True for a set switch and for a set valued fault alike.
  return set_.count(name) != 0;
}

std::optional<std::string> Faults::Value(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto it = set_.find(name);
  if (it == set_.end()) return std::nullopt;
  // A switch that is set yields an empty string here, not nullopt.
  return it->second;
}

}  // namespace service_sim
