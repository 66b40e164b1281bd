// The texts that carry the console's and the client's session messages:
// push notifications as PSN sends them, and the client's sessionMessage
// bodies, whose message text sits escaped inside the payload string and
// whose connection request is escaped again by its own writer.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "psn_candidates.h"

namespace service_sim {

// Every quote preceded by a backslash, for JSON written inside a string.
std::string EscapeQuotes(const std::string& text);

// {"dataType":...,"to":...,"body":{"data":...}} as one text message.
std::string PsnNotification(const std::string& data_type, const nlohmann::json& to, const nlohmann::json& data);

// The message text {"action":..,"reqId":..,"error":..,"connRequest":..}
// with a plain (unescaped) connection request, "{}" for none.
std::string SessionMessageText(const std::string& action, int request_id, int error, const std::string& conn_request);
// "ver=1.0, type=text, body=" + text: the payload of a session message.
std::string SessionMessagePayload(const std::string& text);

struct ClientMessage {
  std::string action;
  int request_id = 0;
  int error = 0;
  std::optional<sim::SimConnRequest> request;  // none for "{}"
  std::string account_id, duid, platform;      // the "to" member
};

// Checks a sessionMessage body character by character against the form the
// client must write; nothing (with *why) when it differs.
std::optional<ClientMessage> ReadClientMessage(const std::string& body, std::string* why);

}  // namespace service_sim
