// The console's side of the connection requests in OFFER and ACCEPT
// session messages: it writes its own (plain JSON, as its session message
// layer escapes the whole text later) and reads the client's, which arrive
// with every quote escaped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct SimCandidate {
  std::string type;  // "STATIC", "LOCAL", "STUN" or "DERIVED"
  std::string addr;
  std::string mapped_addr = "0.0.0.0";
  int port = 0;
  int mapped_port = 0;
};

struct SimConnRequest {
  std::int64_t sid = 0;
  std::int64_t peer_sid = 0;
  std::string skey;  // Base64 text as written
  int nat_type = 0;
  std::vector<SimCandidate> candidates;
  std::string default_route_mac;  // text as written, e.g. "aa:bb:cc:dd:ee:ff"
  std::string account_id;
  std::string platform;
  std::string local_hashed_id;  // Base64 text as written
  std::vector<std::string> member_order;
};

std::string sim_conn_request_json(const SimConnRequest& request);
// Reads the client's escaped text; nullopt (with the reason in *why) when
// it is not the expected shape.
std::optional<SimConnRequest> sim_conn_request_read(const std::string& escaped, std::string* why);

}  // namespace sim
