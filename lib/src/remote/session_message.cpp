/*
 * Builds and reads the session messages exchanged with the console. session_message_body wraps
 * already-escaped message text in the request body, addressed by account id and the hex form of
 * the console id. On receipt, session_message_from_notification walks the notification down to its
 * payload string and passes the text after "body=" to session_message_parse. That parser first
 * patches an empty localPeerAddr, then requires action, reqId, error and connRequest with their
 * JSON types. decode_customdata1 strips two Base64 layers to reach the 16-byte console key.
 */
#include "remote/session_message.h"

#include <json-c/json.h>

#include <cinttypes>
#include <cstdio>
#include <memory>

#include "quorin/base64.h"
#include "quorin/hex.h"

namespace quorin {

namespace {

// Deleter so the parsed root is released with json_object_put on every return path of
// session_message_parse.
struct JsonPut {
  void operator()(json_object* o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// The colon is part of the key, so the value starts exactly at the end of the match.
constexpr std::string_view kPeerAddrKey = "\"localPeerAddr\":";

// An unknown action name is not a parse error; the message parses with action 0.
int action_from_text(std::string_view name) {
  if (name == "OFFER") return HOLEPUNCH_OFFER;
  if (name == "ACCEPT") return HOLEPUNCH_ACCEPT;
  if (name == "TERMINATE") return HOLEPUNCH_TERMINATE;
  if (name == "RESULT") return HOLEPUNCH_RESULT;
  return 0;
}

QuorinError schema_failure(const QuorinLog* log, const char* member) {
  QUORIN_LOGE(log, "Coudln't parse %s field from message json.", member);
  QUORIN_LOGE(log, "session_message_parse: Unexpected JSON schema for holepunch session message.");
  return QUORIN_ERR_INVALID_DATA;
}

}  // namespace

std::string session_message_body(std::string_view message_text, std::int64_t account_id,
                                 const std::array<std::uint8_t, 32>& console_id, bool ps5) {
  std::string body = R"({"channel":"remote_play:1","payload":"ver=1.0, type=text, body=)";
  body.append(message_text);
  // Holds the closing part of the body; the hex console id alone is 64 characters, and snprintf
  // truncates anything past 160.
  char to[160];
  std::snprintf(to, sizeof to, R"(","to":[{"accountId":"%lld","deviceUniqueId":"%s","platform":"%s"}]})",
                static_cast<long long>(account_id), hex_encode(console_id).c_str(), ps5 ? "PS5" : "PS4");
  body.append(to);
  return body;
}

std::string fix_local_peer_addr(std::string_view text) {
  std::string out(text);
  const std::size_t at = out.find(kPeerAddrKey);
  if (at == std::string::npos) return out;
  const std::size_t value = at + kPeerAddrKey.size();
  // Only the first occurrence is checked, and only the character right after the colon:
  // `"localPeerAddr":,` becomes `"localPeerAddr":{},`, while an object value is left unchanged.
  if (value < out.size() && out[value] == '{') return out;
  out.insert(value, "{}");
  return out;
}

QuorinError session_message_parse(std::string_view text, SessionMessage& out, const QuorinLog* log) {
  const std::string fixed = fix_local_peer_addr(text);
  json_tokener* tok = json_tokener_new();
  if (!tok) return QUORIN_ERR_MEMORY;
  JsonPtr root(json_tokener_parse_ex(tok, fixed.data(), static_cast<int>(fixed.size())));
  // Anything but full success is rejected, so a text that stops mid-object counts as a failure
  // even if a partial root came back.
  const bool complete = json_tokener_get_error(tok) == json_tokener_success;
  json_tokener_free(tok);
  if (!root || !complete || !json_object_is_type(root.get(), json_type_object)) {
    QUORIN_LOGE(log, "session_message_parse: Unexpected JSON schema for holepunch session message.");
    QUORIN_LOGV(log, "%s", fixed.c_str());
    return QUORIN_ERR_INVALID_DATA;
  }
  json_object* v = nullptr;
  SessionMessage msg;
  if (!json_object_object_get_ex(root.get(), "action", &v) || !json_object_is_type(v, json_type_string))
    return schema_failure(log, "action");
  msg.action = action_from_text(json_object_get_string(v));
  if (!json_object_object_get_ex(root.get(), "reqId", &v) || !json_object_is_type(v, json_type_int))
    return schema_failure(log, "reqid");
  // Only the low 16 bits are kept: a reqId of 65537 becomes 1.
  msg.request_id = static_cast<std::uint16_t>(json_object_get_int64(v));
  if (!json_object_object_get_ex(root.get(), "error", &v) || !json_object_is_type(v, json_type_int))
    return schema_failure(log, "error");
  msg.error = static_cast<std::uint16_t>(json_object_get_int64(v));
  if (!json_object_object_get_ex(root.get(), "connRequest", &v) || !json_object_is_type(v, json_type_object))
    return schema_failure(log, "connRequest");
  // An empty connRequest object leaves conn_request unset rather than holding a default request.
  if (json_object_object_length(v) > 0) {
    ConnectionRequest req;
    if (connection_request_from_json(v, req, log) != QUORIN_ERR_SUCCESS) {
      QUORIN_LOGE(log, "session_message_parse: Unexpected JSON schema for holepunch session message.");
      return QUORIN_ERR_INVALID_DATA;
    }
    msg.conn_request = std::move(req);
  }
  // out is assigned only here, so every failure above leaves the caller's message unchanged.
  out = std::move(msg);
  return QUORIN_ERR_SUCCESS;
}

QuorinError session_message_from_notification(json_object* notification, SessionMessage& out, const QuorinLog* log) {
  json_object* v = notification;
  // Each step needs the current value to be an object holding the key; otherwise v becomes null
  // and the walk stops.
  for (const char* key : {"body", "data", "sessionMessage", "payload"}) {
    if (!json_object_is_type(v, json_type_object) || !json_object_object_get_ex(v, key, &v)) v = nullptr;
    if (!v) break;
  }
  if (!v || !json_object_is_type(v, json_type_string)) {
    QUORIN_LOGE(log, "session_message_parse: Unexpected JSON schema for holepunch session message.");
    return QUORIN_ERR_INVALID_DATA;
  }
  const std::string_view payload(json_object_get_string(v), static_cast<std::size_t>(json_object_get_string_len(v)));
  const std::size_t body = payload.find("body=");
  if (body == std::string_view::npos) {
    QUORIN_LOGE(log, "session_message_parse: Unexpected JSON schema for holepunch session message.");
    return QUORIN_ERR_INVALID_DATA;
  }
  // The 5 skips the "body=" marker itself.
  return session_message_parse(payload.substr(body + 5), out, log);
}

QuorinError decode_customdata1(std::string_view text, std::array<std::uint8_t, 16>& key, const QuorinLog* log) {
  std::uint8_t outer[kCustomData1DecodeMax];
  std::size_t outer_size = sizeof outer;
  if (base64_decode(text.data(), text.size(), outer, &outer_size) != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "decode_customdata1: Failed to decode customData1");
    return QUORIN_ERR_INVALID_DATA;
  }
  std::uint8_t inner[kCustomData1DecodeMax];
  std::size_t inner_size = sizeof inner;
  if (base64_decode(reinterpret_cast<const char*>(outer), outer_size, inner, &inner_size) != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "decode_customdata1: Failed to decode customData1");
    return QUORIN_ERR_INVALID_DATA;
  }
  // Size rule: 16 bytes is exact, 17 to 20 are accepted with a warning, and fewer than 16 or more
  // than 20 are rejected.
  if (inner_size < key.size()) {
    QUORIN_LOGE(log, "decode_customdata1: customData1 decoded to %zu bytes (min %zu)", inner_size, key.size());
    return QUORIN_ERR_INVALID_DATA;
  }
  if (inner_size > kCustomData1ExtraMax) {
    QUORIN_LOGE(log, "decode_customdata1: customData1 decoded to %zu bytes (max %zu)", inner_size,
                kCustomData1ExtraMax);
    return QUORIN_ERR_INVALID_DATA;
  }
  if (inner_size > key.size()) {
    QUORIN_LOGW(log, "decode_customdata1: customData1 contains %zu extra byte(s); ignoring extras",
                inner_size - key.size());
  }
  // Only the first 16 decoded bytes become the key; any extras are dropped.
  std::copy(inner, inner + key.size(), key.begin());
  return QUORIN_ERR_SUCCESS;
}

}  // namespace quorin
