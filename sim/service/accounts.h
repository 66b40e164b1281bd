// The account backend: sign-in, refresh, website codes, sign-out, profiles
// and the pictures' signed links, with the users, tokens and expiries it
// keeps. Each body is checked here against what the launcher must send.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "exchange.h"
#include "faults.h"

namespace service_sim {

struct User {
  std::string id;
  std::string email;
  std::string password;
  std::string display_name;
  // A storage path ("<id>/face.png"), an https address, or empty. "SELF" at
  // its start stands for this service's own origin.
  std::string avatar;
};

struct AccountOptions {
  std::string apikey;
  std::vector<User> users;
  int expires_in = 3600;                             // the lifetime given out with each access token
  std::map<std::string, std::string> website_codes;  // one-time code -> user id
  std::string picture;                               // the bytes every avatar download serves
  std::string origin;                                // "https://127.0.0.1:PORT"
};

class Accounts {
 public:
  Accounts(AccountOptions options, const Faults& faults);

  // The answer, or nothing when the path is not the account backend's.
  std::optional<Reply> Handle(const Request& request);

  // Every access token ends now (the next profile load gets 401).
  void ExpireAccessTokens();
  // The user of the request's live bearer access token, for the website's endpoints.
  std::optional<std::string> UserOfBearer(const Request& request);

 private:
  using Clock = std::chrono::steady_clock;
  struct Access {
    std::string user_id;
    Clock::time_point expiry;
  };

  Reply Token(const Request& request, const std::string& grant);
  Reply Verify(const Request& request);
  Reply Logout(const Request& request);
  Reply Profile(const Request& request, const std::string& query);
  Reply Sign(const Request& request, const std::string& path);
  Reply Download(const std::string& path, const std::string& token);
  Reply Session(const User& user);  // under mutex_
  const User* FindUser(const std::string& id) const;
  // The user of a valid "Authorization: Bearer" access token; an error reply otherwise.
  std::optional<Reply> CheckBearer(const Request& request, std::string* user_id);
  std::string AvatarOf(const User& user) const;

  AccountOptions options_;
  const Faults& faults_;
  std::mutex mutex_;
  std::map<std::string, Access> access_;
  std::map<std::string, std::string> refresh_;  // token -> user id
  std::map<std::string, std::string> links_;    // signed-link token -> object path
};

// A random token of hexadecimal digits.
std::string RandomToken(std::size_t bytes);

}  // namespace service_sim
