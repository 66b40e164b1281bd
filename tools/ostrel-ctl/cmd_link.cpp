// ostrel-ctl link: links a console on the local network by the code it shows
// and keeps the keys it hands out for later commands.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ctl.h"
#include "link_result_record.h"
#include "links.h"
#include "ostrel/link_messages.h"
#include "ostrel/messages.h"
#include "platform/hex.h"

namespace ctl {

namespace {

void usage() {
  std::fputs(
      "usage: ostrel-ctl link ADDRESS PIN [--target N | --ps4] [--account HEX16] [--console-pin N] [--store FILE]\n"
      "  ADDRESS   the console's IPv4 address, or 255.255.255.255 to search by broadcast\n"
      "  PIN       the 8-digit code the console shows\n"
      "  --target  the console's generation as the search reports it (default 1000100, a PS5)\n",
      stderr);
}

bool parse_u32(const std::string& text, std::uint32_t* out, int base = 10) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, base);
  if (text.empty() || *end || v > 0xffffffffUL) return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

int cmd_link(Args& args) {
  std::uint32_t target = 1000100;
  std::uint32_t console_pin = 0;
  std::array<std::uint8_t, 8> account{};
  const std::string store_path = args.take_option("--store").value_or("");
  bool ok = true;
  if (auto t = args.take_option("--target")) ok = ok && parse_u32(*t, &target);
  if (auto p = args.take_option("--console-pin")) ok = ok && parse_u32(*p, &console_pin);
  bool account_given = false;
  if (auto a = args.take_option("--account")) {
    ok = ok && platform::hex_decode_exact(*a, account);
    account_given = true;
  }
  if (auto it = std::find(args.rest.begin(), args.rest.end(), "--ps4"); it != args.rest.end()) {
    target = 1000;
    args.rest.erase(it);
  }
  std::uint32_t pin = 0;
  if (!ok || args.rest.size() != 2 || args.rest[1].size() != 8 || !parse_u32(args.rest[1], &pin)) {
    usage();
    return 2;
  }
  const std::string address = args.rest[0];

  EngineLink link(args.engine);
  if (!link.ready()) return 1;
  ostrel::LinkLocal link_local;
  link_local.address = address;
  link_local.target = target;
  link_local.psn_account_id = account;
  link_local.pin = pin;
  link_local.console_pin = console_pin;
  corvane::OutgoingMessage request = ostrel::build_link_local(link_local);
  if (!link.host().Send(request)) {
    std::fprintf(stderr, "could not talk to the engine\n");
    return 1;
  }
  auto reply = link.wait_for(ostrel::msg_type(ostrel::Msg::LinkResult), 20000);
  if (!reply) {
    std::fprintf(stderr, "no LinkResult from the engine\n");
    return 1;
  }

  const auto result = ostrel::read_link_result(reply->payload);
  if (!result) {
    std::fprintf(stderr, "the engine's LinkResult was incomplete\n");
    return 1;
  }
  if (!result->ok) {
    std::printf("link failed: %s (code %s", result->message.c_str(), result->code.c_str());
    if (result->http_status) std::printf(", HTTP %u", result->http_status);
    if (result->app_reason) std::printf(", RP-Application-Reason %#x", result->app_reason);
    std::printf(")\n");
    return 1;
  }

  const corvane::LinkedConsole stored = corvane::FromLinkResult(*result);
  Links links(store_path);
  std::string error;
  const bool opened = open_links(links, &error);
  // The account the console was linked for is the one a session must name.
  if (opened && account_given) {
    links.store().account_id = account;
    links.store().account_id_set = true;
  }
  const bool kept = opened && links.store().AddOrReplace(stored) && links.save(&error);
  if (!kept) {
    std::fprintf(stderr, "linked, but the keys could not be kept: %s\n",
                 error.empty() ? "the list of linked consoles is full" : error.c_str());
    return 1;
  }
  std::printf("linked '%s' (MAC %s, target %u); keys kept in %s\n", stored.name.c_str(), format_mac(stored.mac).c_str(),
              stored.target, links.path().c_str());
  tell_when_no_account(links);
  return 0;
}

int cmd_links(Args& args) {
  const std::string store_path = args.take_option("--store").value_or("");
  Links links(store_path);
  std::string error;
  if (!open_links(links, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (links.store().consoles.empty()) {
    std::printf("no linked consoles in %s\n", links.path().c_str());
    return 0;
  }
  for (const auto& c : links.store().consoles)
    std::printf("%s  %-24s target %u\n", format_mac(c.mac).c_str(), c.name.c_str(), c.target);
  return 0;
}

}  // namespace ctl
