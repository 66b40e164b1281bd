// Cloud play as the play flow sees it: the website's play session and the
// signalling with the agent (which is also the cloud bridge), configured
// once from the settings and the command line.
//
// Threads: main thread only; the parts run their own workers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "home_link.h"
#include "play_gateway.h"

namespace corvane {

struct CloudPlayConfig {
  std::string website;        // the website setting
  std::string account_base;   // the account_server setting
  std::string account_key;    // the account_key setting
  std::string agent_address;  // --home: direct mode when not empty
  std::string agent_token;    // --home-token
  // A fresh account access token (called from the gateway's worker).
  std::function<std::string()> fresh_token;
};

class CloudPlay {
 public:
  CloudPlay(CloudPlayConfig config, GatewaySeams gateway_seams, HomeLinkSeams link_seams);
  CloudPlay(const CloudPlay&) = delete;
  CloudPlay& operator=(const CloudPlay&) = delete;

  bool direct() const { return !config_.agent_address.empty(); }

  // The website's play session for a console id ("any" for the cloud card).
  // Returns the starting ticket's version (see PlayGateway::Start).
  std::uint64_t StartSession(const std::string& console_id);
  PlayTicket Ticket() const { return gateway_.Ticket(); }
  // Ends the website's session; its worker finishes on its own, and the
  // next session or the shutdown waits for it.
  void EndSession() { gateway_.AskToStop(); }
  // The same, waiting (at shutdown).
  void EndSessionAndWait() { gateway_.Stop(); }

  // Signalling with the agent, directly or with the session's ticket.
  void StartLink(std::int32_t resolution, std::int32_t fps, std::int32_t kbps, bool hevc);
  void StopLink() { link_.Stop(); }
  std::optional<EngineMessage> Take(std::chrono::milliseconds timeout) { return link_.Take(timeout); }
  bool Send(std::span<const std::uint8_t> frame) { return link_.Send(frame); }

 private:
  CloudPlayConfig config_;
  PlayGateway gateway_;
  HomeLink link_;
};

}  // namespace corvane
