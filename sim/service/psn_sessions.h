// PSN's session manager and the console's part in it: remote-play sessions
// (create, look up, session messages, leave), the PS5 remote-play command
// and the PS4 wake-up, delivered to the client's push socket. The scripted
// console joins when asked, sends its key (customData1) and an OFFER, and
// acknowledges what the client sends.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "exchange.h"
#include "faults.h"
#include "psn_messages.h"
#include "psn_oauth.h"
#include "psn_options.h"
#include "psn_push.h"

namespace service_sim {

class PsnSessions {
 public:
  PsnSessions(const PsnOptions& options, const Faults& faults, const PsnOAuth& oauth);

  // "https://HOST:PORT" of the web APIs, for the profile lookup's answer.
  void SetOrigin(const std::string& origin) { origin_ = origin; }

  // The answer, or nothing when the path is not one of these endpoints.
  std::optional<Reply> Handle(const Request& request);

  // The newest open push socket receives the notifications of the sessions
  // created after it opened.
  void AddPush(const std::shared_ptr<PushSocket>& push);

  // A real console's link: what the console is told goes through `send`
  // (false when no console is connected; the scripted console acts then).
  void SetConsoleLink(std::function<bool(const std::string& line)> send);
  // A line from the linked console: "message SESSION TEXT".
  void FromConsole(const std::string& line);

 private:
  struct Session {
    std::string id;
    std::shared_ptr<PushSocket> push;
    const PsnConsole* console = nullptr;  // once commanded or woken
    int console_sid = 0;
    int console_request = 0;             // the console's last request id
    std::string console_offer;           // its OFFER text, for the repeat fault
    std::string console_candidate_duid;  // the member that joined (another console with the fault)
    bool relayed = false;                // the linked console plays its part
    std::string data1, data2;            // the client's start values (raw bytes)
  };

  Reply Create(const Request& request);
  Reply Check(const Request& request);
  Reply Message(const Request& request, const std::string& session_id);
  Reply Leave(const std::string& session_id);
  Reply Command(const Request& request);
  Reply ProfileLookup(const Request& request);
  Reply WakeUp(const Request& request, const std::string& online_id);
  // Under mutex_: the console joins, hands over its key and sends its OFFER.
  void ConsoleJoins(Session& session, const PsnConsole& console);
  // Under mutex_: the initial values a PS5 command or PS4 wake-up carries.
  std::optional<Reply> CheckStartValues(const std::string& session_id, const std::string& data1,
                                        const std::string& data2, Session** session);
  // Under mutex_: with the psn-delete-own fault at `when` ("start" or
  // "punch"), PSN deletes the session (erased here; its deletion reaches the
  // client's push socket shortly after) and nothing more of it happens.
  bool DeletedOwnSession(Session& session, const std::string& when);
  nlohmann::json Member(const std::string& duid, const std::string& platform) const;
  void Push(Session& session, const std::string& data_type, const nlohmann::json& data, int delay_ms = 0);

  const PsnOptions& options_;
  const Faults& faults_;
  const PsnOAuth& oauth_;
  std::string origin_;
  std::string client_duid_;
  std::mutex mutex_;
  std::weak_ptr<PushSocket> newest_push_;
  std::map<std::string, Session> sessions_;
  std::function<bool(const std::string&)> console_link_;
};

}  // namespace service_sim
