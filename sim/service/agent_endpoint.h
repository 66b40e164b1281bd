// The website's side of the console agent's report: the bearer token, and
// the body exactly as the launcher must write it.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "exchange.h"
#include "faults.h"

namespace service_sim {

class AgentEndpoint {
 public:
  // known: the console ids the website knows; with none given, every id is known.
  AgentEndpoint(std::string agent_token, std::set<std::string> known, const Faults& faults);

  std::optional<Reply> Handle(const Request& request) const;

 private:
  std::string token_;
  std::set<std::string> known_;
  const Faults& faults_;
};

// Why the report body breaks the rules, or "" when it keeps them.
std::string CheckReportBody(const std::string& body);

}  // namespace service_sim
