/*
 * Builds the texts PSN pushes to the client and checks the client's sessionMessage bodies. The
 * writers assemble JSON by string concatenation or through nlohmann::json. The reader first parses
 * the whole body as JSON, then walks it with a cursor using Take and TakeNumber against the exact
 * escaped form, and reads the "to" member from the parsed object. Finally it rebuilds the body
 * from what it read and demands an exact match, so only one spelling of each message passes.
 */
#include "psn_messages.h"

#include <cctype>

namespace service_sim {

namespace {

constexpr const char* kPayloadPrefix = "ver=1.0, type=text, body=";

// Reads `literal` at *at, moving past it.
bool Take(const std::string& text, std::size_t* at, const std::string& literal) {
  // Fails without moving *at when the text there differs or ends early; on success *at points just
  // past the literal, so callers can chain Take calls along the body.
  if (text.compare(*at, literal.size(), literal) != 0) return false;
  *at += literal.size();
  return true;
}

std::optional<int> TakeNumber(const std::string& text, std::size_t* at) {
  const std::size_t start = *at;
  if (*at < text.size() && text[*at] == '-') ++*at;
  while (*at < text.size() && std::isdigit(static_cast<unsigned char>(text[*at]))) ++*at;
  // No characters gives nothing, and at most nine characters (sign included) keeps the value
  // inside an int, so stoi cannot overflow.
  if (*at == start || *at - start > 9) return std::nullopt;
  return std::stoi(text.substr(start, *at - start));
}

}  // namespace

std::string EscapeQuotes(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // Only quotes are escaped, so {"a":1} becomes {\"a\":1}, while backslashes pass unchanged.
    if (c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string PsnNotification(const std::string& data_type, const nlohmann::json& to, const nlohmann::json& data) {
  nlohmann::json n = {{"dataType", data_type}, {"body", {{"data", data}}}};
  // A null `to` leaves the member out. nlohmann::json keeps object keys sorted, so the dump writes
  // body, dataType, to in that order.
  if (!to.is_null()) n["to"] = to;
  return n.dump();
}

std::string SessionMessageText(const std::string& action, int request_id, int error, const std::string& conn_request) {
  // conn_request goes in as written, without escaping; "OFFER", 3, 0, "{}" gives
  // {"action":"OFFER","reqId":3,"error":0,"connRequest":{}}.
  return "{\"action\":\"" + action + "\",\"reqId\":" + std::to_string(request_id) +
         ",\"error\":" + std::to_string(error) + ",\"connRequest\":" + conn_request + "}";
}

std::string SessionMessagePayload(const std::string& text) {
  return kPayloadPrefix + text;
}

std::optional<ClientMessage> ReadClientMessage(const std::string& body, std::string* why) {
  auto fail = [&](const std::string& reason) {
    *why = reason;
    return std::nullopt;
  };
  // The whole body must be JSON first: an unescaped quote anywhere shows here.
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return fail("body is not a JSON object");
  ClientMessage m;
  std::size_t at = 0;
  if (!Take(body, &at, std::string("{\"channel\":\"remote_play:1\",\"payload\":\"") + kPayloadPrefix))
    return fail("body does not begin {\"channel\":\"remote_play:1\",\"payload\":\"ver=1.0, type=text, body=");
  if (!Take(body, &at, "{\\\"action\\\":\\\"")) return fail("message text does not begin {\\\"action\\\":\\\"");
  // The action ends at the next escaped quote (backslash then quote); at stays on that escape so
  // the next Take begins with it.
  const std::size_t action_end = body.find("\\\"", at);
  if (action_end == std::string::npos) return fail("action not closed");
  m.action = body.substr(at, action_end - at);
  at = action_end;
  if (m.action != "OFFER" && m.action != "ACCEPT" && m.action != "RESULT" && m.action != "TERMINATE")
    return fail("unknown action " + m.action);
  const auto req = Take(body, &at, "\\\",\\\"reqId\\\":") ? TakeNumber(body, &at) : std::nullopt;
  if (!req) return fail("no reqId number after the action");
  const auto error = Take(body, &at, ",\\\"error\\\":") ? TakeNumber(body, &at) : std::nullopt;
  if (!error) return fail("no error number after reqId");
  if (!Take(body, &at, ",\\\"connRequest\\\":")) return fail("no connRequest after error");
  m.request_id = *req;
  m.error = *error;
  const std::string tail = "}\",\"to\":[{\"accountId\":\"";
  const std::size_t tail_at = body.find(tail, at);
  if (tail_at == std::string::npos) return fail("message text not followed by the \"to\" list");
  const std::string conn = body.substr(at, tail_at - at);
  // "{}" stands for no connection request and is accepted only for RESULT and TERMINATE; any other
  // text goes to sim_conn_request_read exactly as it stands in the body, escapes included.
  if (conn != "{}") {
    std::string reason;
    m.request = sim::sim_conn_request_read(conn, &reason);
    if (!m.request) return fail("connRequest: " + reason);
  } else if (m.action != "RESULT" && m.action != "TERMINATE") {
    return fail(m.action + " without a connection request");
  }
  // The recipient comes from the parsed JSON, so its escapes are already undone; exactly one
  // member with three string fields is required.
  const nlohmann::json& to = parsed.value("to", nlohmann::json());
  if (!to.is_array() || to.size() != 1 || !to[0].is_object() ||
      !to[0].value("accountId", nlohmann::json()).is_string() ||
      !to[0].value("deviceUniqueId", nlohmann::json()).is_string() ||
      !to[0].value("platform", nlohmann::json()).is_string())
    return fail("\"to\" is not one member with accountId, deviceUniqueId and platform texts");
  m.account_id = to[0]["accountId"];
  m.duid = to[0]["deviceUniqueId"];
  m.platform = to[0]["platform"];
  // Rebuilt from what was read, the body must come out the same: member
  // order, no spaces and every escape as the client must write them.
  const std::string expected =
      std::string("{\"channel\":\"remote_play:1\",\"payload\":\"") + kPayloadPrefix + "{\\\"action\\\":\\\"" +
      m.action + "\\\",\\\"reqId\\\":" + std::to_string(m.request_id) + ",\\\"error\\\":" + std::to_string(m.error) +
      ",\\\"connRequest\\\":" + (m.request ? EscapeQuotes(sim::sim_conn_request_json(*m.request)) : "{}") + tail +
      m.account_id + "\",\"deviceUniqueId\":\"" + m.duid + "\",\"platform\":\"" + m.platform + "\"}]}";
  // Any extra space, other member order or different escaping makes the rebuilt text differ; for
  // example, a reqId written 007 rebuilds as 7 and the body is refused.
  if (body != expected) return fail("body differs from the expected form");
  return m;
}

}  // namespace service_sim
