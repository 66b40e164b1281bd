/*
 * Converts hole-punching connection requests to and from the JSON exchanged in session messages,
 * using json-c. connection_request_json builds the object and escapes its quotes for embedding;
 * holepunch_message_text wraps that text in the message envelope with the same escaping. In the
 * other direction, connection_request_parse tokenizes text and hands the object to
 * connection_request_from_json, which checks every member's type and range through get_member and
 * get_number. It parses candidates with candidate_from_json and decodes the base64 fields.
 * make_offer_request and make_accept_request fill in the fixed values for the two outgoing
 * requests.
 */
#include "remote/candidate.h"

#include <json-c/json.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "quorin/base64.h"
#include "remote/address_rules.h"

namespace quorin {

namespace {

struct JsonPut {
  void operator()(json_object* o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// The buffer holds 4 characters per started 3-byte group plus a terminator. For 16 bytes, that is
// 6 groups, 24 characters and 25 slots. The terminator slot is trimmed afterwards, and an encode
// failure gives an empty string.
std::string base64_of(const std::uint8_t* data, std::size_t size) {
  std::string out(((size + 2) / 3) * 4 + 1, '\0');
  if (base64_encode(data, size, out.data(), out.size()) != QUORIN_ERR_SUCCESS) return {};
  out.resize(out.size() - 1);
  return out;
}

// Member names and types match what candidate_from_json requires, so an object built here reads
// back through it.
json_object* candidate_object(const Candidate& c) {
  json_object* o = json_object_new_object();
  json_object_object_add(o, "type", json_object_new_string(candidate_type_name(c.type)));
  json_object_object_add(o, "addr", json_object_new_string(c.addr.c_str()));
  json_object_object_add(o, "mappedAddr", json_object_new_string(c.mapped_addr.c_str()));
  json_object_object_add(o, "port", json_object_new_int(c.port));
  json_object_object_add(o, "mappedPort", json_object_new_int(c.mapped_port));
  return o;
}

QuorinError schema_error(const QuorinLog* log, const char* member) {
  QUORIN_LOGE(log, "Unexpected JSON schema in connection request: \"%s\"", member);
  return QUORIN_ERR_INVALID_DATA;
}

// Succeeds only when the key exists and has exactly the given json-c type. A JSON number written
// as a double or as a quoted string does not count as json_type_int.
bool get_member(json_object* obj, const char* key, json_type type, json_object** out) {
  return json_object_object_get_ex(obj, key, out) && json_object_is_type(*out, type);
}

// Both bounds are inclusive: port accepts 0 through 65535, and 65536 fails. The value is stored in
// *out even when it falls out of range.
bool get_number(json_object* obj, const char* key, std::int64_t min, std::int64_t max, std::int64_t* out) {
  json_object* v = nullptr;
  if (!get_member(obj, key, json_type_int, &v)) return false;
  *out = json_object_get_int64(v);
  return *out >= min && *out <= max;
}

// Addresses live in 65-byte fields on the console; longer text is cut there.
std::string address_text(json_object* v) {
  // json_object_get_string_len is used instead of strlen, so the cut is measured on the JSON
  // string's own length.
  const char* s = json_object_get_string(v);
  const std::size_t len = static_cast<std::size_t>(json_object_get_string_len(v));
  return std::string(s, std::min(len, kCandidateAddrMax));
}

QuorinError candidate_from_json(json_object* o, Candidate& c, const QuorinLog* log) {
  json_object* v = nullptr;
  if (!json_object_is_type(o, json_type_object)) return schema_error(log, "candidate");
  if (!get_member(o, "type", json_type_string, &v)) return schema_error(log, "type");
  const std::string_view type = json_object_get_string(v);
  // Any type text other than the three names, including lowercase forms, falls back to STATIC.
  c.type = type == "LOCAL"     ? CandidateType::LOCAL
           : type == "STUN"    ? CandidateType::STUN
           : type == "DERIVED" ? CandidateType::DERIVED
                               : CandidateType::STATIC;
  if (!get_member(o, "addr", json_type_string, &v)) return schema_error(log, "addr");
  c.addr = address_text(v);
  if (!get_member(o, "mappedAddr", json_type_string, &v)) return schema_error(log, "mappedAddr");
  c.mapped_addr = address_text(v);
  std::int64_t n = 0;
  if (!get_number(o, "port", 0, 0xFFFF, &n)) return schema_error(log, "port");
  c.port = static_cast<std::uint16_t>(n);
  if (!get_number(o, "mappedPort", 0, 0xFFFF, &n)) return schema_error(log, "mappedPort");
  c.mapped_port = static_cast<std::uint16_t>(n);
  // The family is judged only from addr containing a colon; mapped_addr plays no part.
  c.family = c.addr.find(':') != std::string::npos ? 6 : 4;
  return QUORIN_ERR_SUCCESS;
}

int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Reads six two-digit hex groups at offsets 0, 3, ..., 15 and requires a colon before each group
// after the first. The caller only calls it for 17-character text, so every index stays in range.
// For example, "0a:1B:2c:3D:4e:5F" gives 0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f.
bool parse_mac(std::string_view text, std::array<std::uint8_t, 6>& mac) {
  for (std::size_t i = 0; i < 6; ++i) {
    const std::size_t at = i * 3;
    if (i > 0 && text[at - 1] != ':') return false;
    const int hi = hex_digit(text[at]);
    const int lo = hex_digit(text[at + 1]);
    if (hi < 0 || lo < 0) return false;
    mac[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

// STATIC is reached through the break and the final return, so a value outside the four
// enumerators also yields "STATIC".
const char* candidate_type_name(CandidateType type) {
  switch (type) {
    case CandidateType::LOCAL: return "LOCAL";
    case CandidateType::STUN: return "STUN";
    case CandidateType::DERIVED: return "DERIVED";
    case CandidateType::STATIC: break;
  }
  return "STATIC";
}

// skey is always encoded from its 16 bytes, even when they are all zero. The account id goes out
// as decimal text rather than as a JSON number.
std::string connection_request_json(const ConnectionRequest& request, std::int64_t account_id) {
  JsonPtr root(json_object_new_object());
  json_object* o = root.get();
  json_object_object_add(o, "sid", json_object_new_int64(request.sid));
  json_object_object_add(o, "peerSid", json_object_new_int64(request.peer_sid));
  json_object_object_add(o, "skey",
                         json_object_new_string(base64_of(request.skey.data(), request.skey.size()).c_str()));
  json_object_object_add(o, "natType", json_object_new_int(request.nat_type));
  json_object* candidates = json_object_new_array();
  for (const Candidate& c : request.candidates) json_object_array_add(candidates, candidate_object(c));
  json_object_object_add(o, "candidate", candidates);
  // The console does not need our router's MAC; it is never sent.
  json_object_object_add(o, "defaultRouteMacAddr", json_object_new_string(""));
  json_object* peer = json_object_new_object();
  json_object_object_add(peer, "accountId", json_object_new_string(std::to_string(account_id).c_str()));
  json_object_object_add(peer, "platform", json_object_new_string("REMOTE_PLAY"));
  json_object_object_add(o, "localPeerAddr", peer);
  // When every byte of the hashed id is zero, the member is written as an empty string instead of
  // base64.
  const bool no_id = std::all_of(request.local_hashed_id.begin(), request.local_hashed_id.end(),
                                 [](std::uint8_t b) { return b == 0; });
  json_object_object_add(
      o, "localHashedId",
      json_object_new_string(
          no_id ? "" : base64_of(request.local_hashed_id.data(), request.local_hashed_id.size()).c_str()));

  // Base64 holds slashes, which must stay unescaped.
  const char* plain = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
  // The request travels inside a string of the session message's payload,
  // so its quotes carry a backslash.
  std::string out;
  // Example: {"sid":1} becomes {\"sid\":1}. The text from json-c belongs to root and is copied
  // here before root is released.
  for (const char* p = plain; *p; ++p) {
    if (*p == '"') out.push_back('\\');
    out.push_back(*p);
  }
  return out;
}

QuorinError connection_request_from_json(json_object* obj, ConnectionRequest& out, const QuorinLog* log) {
  // The request is built locally and moved into out only after every member has passed, so any
  // schema error leaves the caller's out untouched.
  ConnectionRequest req;
  if (!json_object_is_type(obj, json_type_object)) return schema_error(log, "connRequest");
  std::int64_t n = 0;
  if (!get_number(obj, "sid", 0, 0xFFFFFFFF, &n)) return schema_error(log, "sid");
  req.sid = static_cast<std::uint32_t>(n);
  if (!get_number(obj, "peerSid", 0, 0xFFFFFFFF, &n)) return schema_error(log, "peerSid");
  req.peer_sid = static_cast<std::uint32_t>(n);
  json_object* v = nullptr;
  if (!get_member(obj, "skey", json_type_string, &v)) return schema_error(log, "skey");
  // size starts as the destination capacity (16 bytes for skey), which bounds how much
  // base64_decode may write.
  std::size_t size = req.skey.size();
  if (base64_decode(json_object_get_string(v), static_cast<std::size_t>(json_object_get_string_len(v)), req.skey.data(),
                    &size) != QUORIN_ERR_SUCCESS)
    return schema_error(log, "skey");
  if (!get_number(obj, "natType", 0, 0xFF, &n)) return schema_error(log, "natType");
  req.nat_type = static_cast<std::uint8_t>(n);

  if (!get_member(obj, "candidate", json_type_array, &v)) return schema_error(log, "candidate");
  const std::size_t count = json_object_array_length(v);
  // One malformed candidate rejects the whole request, with that candidate's error.
  for (std::size_t i = 0; i < count; ++i) {
    Candidate c;
    const QuorinError err = candidate_from_json(json_object_array_get_idx(v, i), c, log);
    if (err != QUORIN_ERR_SUCCESS) return err;
    req.candidates.push_back(std::move(c));
  }

  if (!get_member(obj, "defaultRouteMacAddr", json_type_string, &v)) return schema_error(log, "defaultRouteMacAddr");
  // Only the "aa:bb:cc:dd:ee:ff" form is read; other lengths leave it zero.
  if (json_object_get_string_len(v) == 17 && !parse_mac(json_object_get_string(v), req.default_route_mac))
    return schema_error(log, "defaultRouteMacAddr");

  if (!get_member(obj, "localHashedId", json_type_string, &v)) return schema_error(log, "localHashedId");
  size = req.local_hashed_id.size();
  if (base64_decode(json_object_get_string(v), static_cast<std::size_t>(json_object_get_string_len(v)),
                    req.local_hashed_id.data(), &size) != QUORIN_ERR_SUCCESS)
    return schema_error(log, "localHashedId");

  out = std::move(req);
  return QUORIN_ERR_SUCCESS;
}

QuorinError connection_request_parse(std::string_view text, ConnectionRequest& out, const QuorinLog* log) {
  // json_tokener_parse_ex can return no object while reporting that it wants more input. Requiring
  // json_tokener_success together with an object rejects truncated text.
  json_tokener* tok = json_tokener_new();
  if (!tok) return QUORIN_ERR_MEMORY;
  JsonPtr obj(json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size())));
  const bool complete = json_tokener_get_error(tok) == json_tokener_success;
  json_tokener_free(tok);
  if (!obj || !complete) {
    QUORIN_LOGE(log, "Failed to parse connection request JSON");
    return QUORIN_ERR_INVALID_DATA;
  }
  return connection_request_from_json(obj.get(), out, log);
}

// skey and the MAC stay zeroed from the default-constructed request.
ConnectionRequest make_offer_request(std::uint32_t sid, std::uint32_t peer_sid,
                                     const std::array<std::uint8_t, 20>& local_hashed_id,
                                     std::vector<Candidate> candidates) {
  ConnectionRequest req;
  req.sid = sid;
  req.peer_sid = peer_sid;
  req.nat_type = 2;
  req.local_hashed_id = local_hashed_id;
  req.candidates = std::move(candidates);
  return req;
}

// The result always carries exactly one candidate: a copy of the selected one with its mapped
// fields replaced by our address and port.
ConnectionRequest make_accept_request(std::uint32_t sid, std::uint32_t peer_sid, const Candidate& selected,
                                      const Candidate& own_local, const Candidate& own_static) {
  ConnectionRequest req;
  req.sid = sid;
  req.peer_sid = peer_sid;
  req.nat_type = 0;
  Candidate c = selected;
  // A console on a home network reaches us on our LAN address; otherwise it
  // sees our router's public one.
  const bool home = selected.type == CandidateType::LOCAL ||
                    (selected.type == CandidateType::DERIVED && accept_address_is_private(selected.addr));
  // Example: a DERIVED candidate with a private address, or any LOCAL one, gets own_local's
  // address and port; a STUN or STATIC one gets own_static's.
  const Candidate& own = home ? own_local : own_static;
  c.mapped_addr = own.addr;
  c.mapped_port = own.port;
  req.candidates.push_back(std::move(c));
  return req;
}

// The envelope uses the same backslashed quotes as connection_request_json, so the whole message
// can sit inside a payload string. ACCEPT with request 3, error 0 and "{}" gives
// {\"action\":\"ACCEPT\",\"reqId\":3,\"error\":0,\"connRequest\":{}}. Action values outside the
// four named ones are written as UNKNOWN.
std::string holepunch_message_text(int action, int request_id, int error, std::string_view conn_request) {
  const char* name = action == HOLEPUNCH_OFFER       ? "OFFER"
                     : action == HOLEPUNCH_RESULT    ? "RESULT"
                     : action == HOLEPUNCH_ACCEPT    ? "ACCEPT"
                     : action == HOLEPUNCH_TERMINATE ? "TERMINATE"
                                                     : "UNKNOWN";
  char head[128];
  std::snprintf(head, sizeof head,
                "{\\\"action\\\":\\\"%s\\\",\\\"reqId\\\":%d,\\\"error\\\":%d,\\\"connRequest\\\":", name, request_id,
                error);
  std::string out = head;
  out.append(conn_request);
  out.push_back('}');
  return out;
}

}  // namespace quorin
