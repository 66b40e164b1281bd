/*
 * Builds the website's play gateway and the agent signalling link from one configuration.
 * StartSession opens the gateway session with a token source. StartLink fills the link's request
 * either from the configured agent address and token (direct mode) or from the gateway's current
 * ticket.
 */
#include "cloud_play.h"

#include <utility>

namespace corvane {

CloudPlay::CloudPlay(CloudPlayConfig config, GatewaySeams gateway_seams, HomeLinkSeams link_seams)
    : config_(std::move(config)), gateway_(config_.website, std::move(gateway_seams)), link_(std::move(link_seams)) {}

std::uint64_t CloudPlay::StartSession(const std::string& console_id) {
  std::function<std::string()> token = config_.fresh_token;
  // A missing token source becomes one returning an empty token, so the gateway always gets a
  // callable.
  if (!token) token = [] { return std::string(); };
  return gateway_.Start(std::move(token), console_id);
}

void CloudPlay::StartLink(std::int32_t resolution, std::int32_t fps, std::int32_t kbps, bool hevc) {
  HomeRequest r;
  r.direct_address = config_.agent_address;
  r.service_base = config_.account_base;
  r.api_key = config_.account_key;
  r.resolution = resolution;
  r.fps = fps;
  r.kbps = kbps;
  r.hevc = hevc;
  if (direct()) {
    r.token_or_ticket = config_.agent_token;
  } else {
    // The ticket is whatever the gateway holds at this moment, so the session should already have
    // produced one.
    const PlayTicket t = gateway_.Ticket();
    r.inbox = t.inbox;
    r.token_or_ticket = t.ticket;
  }
  link_.Start(std::move(r));
}

}  // namespace corvane
