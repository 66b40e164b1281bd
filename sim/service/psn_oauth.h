// PSN's OAuth side: the authorize page (a redirect with a code for the one
// test user) and the token endpoint (authorization_code and refresh_token
// grants), and the access tokens every other PSN endpoint checks.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "exchange.h"
#include "faults.h"
#include "psn_options.h"

namespace service_sim {

class PsnOAuth {
 public:
  PsnOAuth(const PsnOptions& options, const Faults& faults);

  // The answer, or nothing when the path is not OAuth's.
  std::optional<Reply> Handle(const Request& request);
  // True for "Authorization: Bearer" with a live access token.
  bool Authorized(const Request& request) const;
  // Every access token ends now.
  void ExpireAccessTokens();

 private:
  using Clock = std::chrono::steady_clock;
  Reply Authorize(const Request& request);
  Reply Token(const Request& request);

  const PsnOptions& options_;
  const Faults& faults_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> codes_;    // code -> the redirect address it was given for
  std::map<std::string, std::string> refresh_;  // refresh token -> redirect address
  std::map<std::string, Clock::time_point> access_;
};

}  // namespace service_sim
