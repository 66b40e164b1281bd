// The website's launcher API for cloud play: a play session started for a
// console, kept with heartbeats and ended. Each request is checked here
// against exactly what the launcher must send: its bearer access token, the
// JSON content type and a compact body with the one key it needs.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "exchange.h"
#include "faults.h"

namespace service_sim {

struct LauncherApiOptions {
  std::string inbox = "cv-agent";  // the agent's channel topic every ticket names
  std::string ticket;              // the ticket handed out; empty: a new random one per session
  int slow_ms = 20000;             // how long the play-slow fault holds a start
};

class LauncherApi {
 public:
  // The user id of a live access token, from the request's bearer header.
  using BearerCheck = std::function<std::optional<std::string>(const Request&)>;

  LauncherApi(LauncherApiOptions options, BearerCheck bearer, const Faults& faults);

  // The answer, or nothing when the path is not the launcher API's.
  std::optional<Reply> Handle(const Request& request);
  // Wakes a held start, for the service's stop.
  void Stop();

 private:
  struct Session {
    std::string user_id;
    bool ended = false;
  };

  Reply Start(const std::string& user_id, const std::string& console);
  Reply Heartbeat(const std::string& user_id, const std::string& session_id);
  Reply End(const std::string& user_id, const std::string& session_id);
  // The caller's session, or null; under mutex_.
  Session* Find(const std::string& user_id, const std::string& session_id);

  LauncherApiOptions options_;
  BearerCheck bearer_;
  const Faults& faults_;
  std::mutex mutex_;  // guards sessions_ and stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, Session> sessions_;
};

// Why a launcher API body breaks the rules, or "" when it is a compact JSON
// object holding exactly one non-empty string under key.
std::string CheckLauncherBody(const std::string& body, const std::string& key);

}  // namespace service_sim
