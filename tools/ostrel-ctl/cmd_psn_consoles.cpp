// ostrel-ctl psn consoles: the account's consoles on PSN, listed through the
// engine (PsnDeviceList, answered by PsnDeviceListReply), with the access
// token of the sign-in kept in psn.dat (or one given with --token).
#include <cstdio>
#include <string>

#include "ctl.h"
#include "data_folder.h"
#include "ostrel/messages.h"
#include "ostrel/psn_messages.h"
#include "platform/hex.h"
#include "platform/secure_wipe.h"

namespace ctl {

namespace {

// The list comes within the library's own limits; this only bounds a silent engine.
constexpr int kReplyTimeoutMs = 30000;
constexpr std::uint32_t kRequestNumber = 1;

}  // namespace

std::optional<ostrel::PsnDeviceListReply> list_psn_consoles(EngineLink& link, const std::string& token) {
  corvane::OutgoingMessage request = ostrel::build_psn_device_list(kRequestNumber, token);
  if (!link.host().Send(request)) {
    std::fprintf(stderr, "could not talk to the engine\n");
    return std::nullopt;
  }
  for (;;) {
    auto msg = link.wait_for(ostrel::msg_type(ostrel::Msg::PsnDeviceListReply), kReplyTimeoutMs);
    if (!msg) {
      std::fprintf(stderr, "the engine did not answer the console list\n");
      return std::nullopt;
    }
    auto reply = ostrel::read_psn_device_list_reply(msg->payload);
    if (!reply) {
      std::fprintf(stderr, "a PsnDeviceListReply message was incomplete\n");
      return std::nullopt;
    }
    if (reply->request == kRequestNumber) return reply;
  }
}

std::optional<ostrel::PsnDevice> find_psn_console(EngineLink& link, const std::string& token,
                                                  const std::string& which) {
  const auto reply = list_psn_consoles(link, token);
  if (!reply) return std::nullopt;
  if (reply->devices.empty()) {
    std::printf("%s\n", reply->error.empty() ? "PSN lists no console on this account" : reply->error.c_str());
    return std::nullopt;
  }
  for (const ostrel::PsnDevice& c : reply->devices) {
    if (c.name == which || platform::hex_encode(c.id) == which) return c;
  }
  // As the launcher does: a name the account does not know still means its only console.
  if (reply->devices.size() == 1) return reply->devices.front();
  std::printf("PSN lists %zu consoles and none is '%s' (see ostrel-ctl psn consoles)\n", reply->devices.size(),
              which.c_str());
  return std::nullopt;
}

int cmd_psn_consoles(Args& args) {
  std::optional<std::string> token = args.take_option("--token");
  const std::string folder = args.take_option("--folder").value_or(corvane::DataFolder());
  if ((token && token->empty()) || !args.rest.empty()) {
    std::fprintf(stderr, "usage: ostrel-ctl psn consoles [--folder DIR] [--token ACCESS_TOKEN]\n");
    return 2;
  }
  if (!given_or_kept_psn_token(token, folder)) return 1;
  EngineLink link(args.engine);
  if (!link.ready()) return 1;
  const auto reply = list_psn_consoles(link, *token);
  platform::secure_wipe(*token);
  if (!reply) return 1;
  std::printf("%zu console(s) on PSN\n", reply->devices.size());
  for (const ostrel::PsnDevice& c : reply->devices) {
    std::printf("  %s '%s' id %s, Remote Play %s\n", c.ps5 ? "PS5" : "PS4", c.name.c_str(),
                platform::hex_encode(c.id).c_str(), c.remote_play ? "on" : "off");
  }
  if (!reply->error.empty()) {
    std::printf("%s\n", reply->error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace ctl
