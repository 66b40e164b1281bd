// One HTTP exchange as the endpoints see it, apart from the connection.
#pragma once

#include <map>
#include <string>

namespace service_sim {

struct Request {
  std::string method;
  std::string target;                          // path and query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The header's value, or "" when it is missing.
  std::string Header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string note;                                 // why, for the request's line on standard output
  std::map<std::string, std::string> headers = {};  // further response headers (a redirect's Location)
};

inline Reply JsonReply(int status, std::string body, std::string note = {}) {
  return Reply{status, std::move(body), "application/json", std::move(note)};
}

}  // namespace service_sim
