/*
 * Writes the console's connection request as compact JSON with a fixed member order, and reads the
 * client's, whose quotes arrive backslash-escaped. The reader unescapes the text, parses it with
 * json-c and copies out each required member after checking its type, rejecting the whole request
 * at the first gap.
 */
#include "psn_candidates.h"

#include <json-c/json.h>

#include <memory>

namespace sim {

namespace {

struct JsonPut {
  void operator()(json_object* o) const { json_object_put(o); }
};

// Enough for addresses, Base64 and names: none of them needs escaping.
std::string quoted(const std::string& s) {
  return "\"" + s + "\"";
}

// The string belongs to the parsed tree, so callers copy it into a std::string before root is
// freed.
const char* str(json_object* obj, const char* key) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_string)) return nullptr;
  return json_object_get_string(v);
}

// Only a JSON integer counts; 1.0 or "1" gives nullopt, which the callers treat as a missing
// member.
std::optional<std::int64_t> num(json_object* obj, const char* key) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_int)) return std::nullopt;
  return json_object_get_int64(v);
}

}  // namespace

// With sid 5 and peer sid 0 the text begins {"sid":5,"peerSid":0,"skey":" and holds no spaces;
// candidates are separated by commas only.
std::string sim_conn_request_json(const SimConnRequest& r) {
  std::string out = "{\"sid\":" + std::to_string(r.sid) + ",\"peerSid\":" + std::to_string(r.peer_sid) +
                    ",\"skey\":" + quoted(r.skey) + ",\"natType\":" + std::to_string(r.nat_type) + ",\"candidate\":[";
  for (std::size_t i = 0; i < r.candidates.size(); ++i) {
    const SimCandidate& c = r.candidates[i];
    if (i) out += ",";
    out += "{\"type\":" + quoted(c.type) + ",\"addr\":" + quoted(c.addr) + ",\"mappedAddr\":" + quoted(c.mapped_addr) +
           ",\"port\":" + std::to_string(c.port) + ",\"mappedPort\":" + std::to_string(c.mapped_port) + "}";
  }
  out += "],\"defaultRouteMacAddr\":" + quoted(r.default_route_mac) +
         ",\"localPeerAddr\":{\"accountId\":" + quoted(r.account_id) + ",\"platform\":" + quoted(r.platform) +
         "},\"localHashedId\":" + quoted(r.local_hashed_id) + "}";
  return out;
}

std::optional<SimConnRequest> sim_conn_request_read(const std::string& escaped, std::string* why) {
  auto fail = [&](const char* reason) {
    if (why) *why = reason;
    return std::nullopt;
  };
  std::string plain;
  // Only a backslash followed by a quote becomes a quote, so {\"sid\":1} becomes {"sid":1}. Other
  // backslashes are kept, and a bare quote or any space rejects the whole text.
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == ' ') return fail("space in the text");
    if (escaped[i] == '"') return fail("quote without its backslash");
    if (escaped[i] == '\\' && i + 1 < escaped.size() && escaped[i + 1] == '"') {
      plain.push_back('"');
      ++i;
      continue;
    }
    plain.push_back(escaped[i]);
  }
  std::unique_ptr<json_object, JsonPut> root(json_tokener_parse(plain.c_str()));
  if (!root || !json_object_is_type(root.get(), json_type_object)) return fail("not a JSON object");
  json_object* o = root.get();
  SimConnRequest r;
  // Records every top-level key, required or not, in the order json-c iterates the object.
  json_object_object_foreach(o, key, val) {
    (void)val;
    r.member_order.emplace_back(key);
  }
  const auto sid = num(o, "sid");
  const auto peer = num(o, "peerSid");
  const auto nat = num(o, "natType");
  const char* skey = str(o, "skey");
  const char* mac = str(o, "defaultRouteMacAddr");
  const char* hashed = str(o, "localHashedId");
  // All six scalar members are required; a member that is present but of the wrong type counts as
  // missing.
  if (!sid || !peer || !nat || !skey || !mac || !hashed) return fail("missing member");
  r.sid = *sid;
  r.peer_sid = *peer;
  r.nat_type = static_cast<int>(*nat);
  r.skey = skey;
  r.default_route_mac = mac;
  r.local_hashed_id = hashed;
  json_object* peer_addr = nullptr;
  if (!json_object_object_get_ex(o, "localPeerAddr", &peer_addr) || !str(peer_addr, "accountId") ||
      !str(peer_addr, "platform"))
    return fail("missing localPeerAddr");
  r.account_id = str(peer_addr, "accountId");
  r.platform = str(peer_addr, "platform");
  json_object* list = nullptr;
  if (!json_object_object_get_ex(o, "candidate", &list) || !json_object_is_type(list, json_type_array))
    return fail("missing candidate list");
  // Each candidate needs all five members, and one malformed entry rejects the whole request; an
  // empty array gives a request with no candidates.
  for (std::size_t i = 0; i < json_object_array_length(list); ++i) {
    json_object* c = json_object_array_get_idx(list, i);
    SimCandidate sc;
    const char* type = str(c, "type");
    const char* addr = str(c, "addr");
    const char* mapped = str(c, "mappedAddr");
    const auto port = num(c, "port");
    const auto mapped_port = num(c, "mappedPort");
    if (!type || !addr || !mapped || !port || !mapped_port) return fail("malformed candidate");
    sc.type = type;
    sc.addr = addr;
    sc.mapped_addr = mapped;
    sc.port = static_cast<int>(*port);
    sc.mapped_port = static_cast<int>(*mapped_port);
    r.candidates.push_back(std::move(sc));
  }
  return r;
}

}  // namespace sim
