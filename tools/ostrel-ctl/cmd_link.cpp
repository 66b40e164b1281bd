// ostrel-ctl link: links a console on the local network by the code it shows,
// or through PSN by the account both are signed in to, and keeps the keys it
// hands out for later commands.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ctl.h"
#include "data_folder.h"
#include "link_result_record.h"
#include "links.h"
#include "ostrel/link_messages.h"
#include "ostrel/media_messages.h"
#include "ostrel/messages.h"
#include "platform/hex.h"
#include "platform/secure_wipe.h"
#include "platform/signals.h"

namespace ctl {

namespace {

void usage() {
  std::fputs(
      "usage: ostrel-ctl link ADDRESS PIN [--target N | --ps4] [--account HEX16] [--console-pin N] [--store FILE]\n"
      "       ostrel-ctl link --psn CONSOLE [--account HEX16] [--token ACCESS_TOKEN] [--folder DIR] [--store FILE]\n"
      "  ADDRESS   the console's IPv4 address, or 255.255.255.255 to search by broadcast\n"
      "  PIN       the 8-digit code the console shows\n"
      "  --target  the console's generation as the search reports it (default 1000100, a PS5)\n"
      "  --psn     links through PlayStation Network with the kept PSN sign-in (ostrel-ctl psn sign-in):\n"
      "            CONSOLE is its name or id as 'ostrel-ctl psn consoles' lists it; no code is needed\n",
      stderr);
}

// Decimal by default. Rejects empty text, trailing characters and values that do not fit in 32
// bits.
bool parse_u32(const std::string& text, std::uint32_t* out, int base = 10) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, base);
  if (text.empty() || *end || v > 0xffffffffUL) return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

// A link through PSN runs the whole internet connection first: its own
// steps have their own limits, this only bounds a silent engine.
constexpr int kPsnLinkWaitMs = 180000;
// How long each Take waits, so the cancel flag and the deadline are looked at about ten times a
// second.
constexpr int kPollMs = 100;

// Keeps the keys of a successful link; prints the outcome. The exit status.
int keep_link(const ostrel::LinkResult& result, const std::string& store_path,
              const std::optional<std::array<std::uint8_t, 8>>& account) {
  // A failed result prints its message and code, and the HTTP status and RP-Application-Reason
  // only when they are nonzero. The exit status is 1.
  if (!result.ok) {
    std::printf("link failed: %s (code %s", result.message.c_str(), result.code.c_str());
    if (result.http_status) std::printf(", HTTP %u", result.http_status);
    if (result.app_reason) std::printf(", RP-Application-Reason %#x", result.app_reason);
    std::printf(")\n");
    return 1;
  }
  const corvane::LinkedConsole stored = corvane::FromLinkResult(result);
  Links links(store_path);
  std::string error;
  const bool opened = open_links(links, &error);
  // The account the console was linked for is the one a session must name.
  if (opened && account) {
    // account is empty when the local link had no --account, so the kept id is then left as it
    // was.
    links.store().account_id = *account;
    links.store().account_id_set = true;
  }
  // Short-circuits: AddOrReplace runs only on an opened store, and save runs only after it
  // succeeds. A false AddOrReplace leaves error untouched, and the message reads an empty error as
  // a full list.
  const bool kept = opened && links.store().AddOrReplace(stored) && links.save(&error);
  if (!kept) {
    std::fprintf(stderr, "linked, but the keys could not be kept: %s\n",
                 error.empty() ? "the list of linked consoles is full" : error.c_str());
    return 1;
  }
  std::printf("linked '%s' (MAC %s, target %u); keys kept in %s\n", stored.name.c_str(), format_mac(stored.mac).c_str(),
              stored.target, links.path().c_str());
  // Reminds the user when the store still has no account id after the link.
  tell_when_no_account(links);
  return 0;
}

// Options are taken before the positional count is checked, so only CONSOLE may remain. The
// account comes from --account or else from the store, and the token from --token or the kept
// sign-in in folder. The console is then looked up through the engine before LinkPsn is sent.
int link_through_psn(Args& args, const std::string& store_path) {
  std::optional<std::string> token = args.take_option("--token");
  const std::string folder = args.take_option("--folder").value_or(corvane::DataFolder());
  std::optional<std::array<std::uint8_t, 8>> account;
  if (auto a = args.take_option("--account")) {
    // Unlike the local link, which wants exactly 16 hex digits, --account here also takes the
    // Base64 form.
    account = parse_account_id(*a);
    if (!account) {
      usage();
      return 2;
    }
  }
  // An empty --token is a usage error rather than a request made with no token.
  if (args.rest.size() != 1 || (token && token->empty())) {
    usage();
    return 2;
  }
  const std::string which = args.rest[0];
  if (!account) {
    Links links(store_path);
    std::string error;
    // A store that cannot be opened is treated like one with no account id set.
    if (open_links(links, &error) && links.store().account_id_set) account = links.store().account_id;
  }
  if (!account) {
    std::fprintf(stderr, "ostrel-ctl link --psn: the PSN account id is needed (--account, or ostrel-ctl account)\n");
    return 2;
  }
  // A true return is taken to mean that token holds a value from here on.
  if (!given_or_kept_psn_token(token, folder)) return 1;

  // Caught before the engine starts, so Ctrl-C during the long wait only sets the flag the loop
  // polls.
  platform::catch_termination_signals();
  EngineLink link(args.engine);
  if (!link.ready()) return 1;
  const auto console = find_psn_console(link, *token, which);
  if (!console) {
    // The token is wiped on every way out once it is no longer needed.
    platform::secure_wipe(*token);
    return 1;
  }
  std::printf("linking '%s' through PSN\n", console->name.c_str());
  std::fflush(stdout);
  ostrel::LinkPsn request;
  request.psn_token = std::move(*token);
  platform::secure_wipe(*token);
  request.console_id = console->id;
  request.ps5 = console->ps5;
  request.psn_account_id = *account;
  corvane::OutgoingMessage m = ostrel::build_link_psn(request);
  if (!link.host().Send(m)) {
    std::fprintf(stderr, "could not talk to the engine\n");
    return 1;
  }

  // The loop ends at the deadline or when the engine is gone, and only a cancel or a LinkResult
  // returns from inside it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPsnLinkWaitMs);
  bool cancelled = false;
  while (link.host().Alive() && std::chrono::steady_clock::now() < deadline) {
    if (!cancelled && platform::termination_requested()) {
      // A cancelled link through PSN ends without a result.
      link.host().SendEmpty(ostrel::msg_type(ostrel::Msg::LinkCancel));
      std::printf("link cancelled\n");
      return 1;
    }
    auto msg = link.host().Take(kPollMs);
    if (!msg) continue;
    // Other message types are ignored. Each pass flushes stdout, so progress appears line by line
    // even through a pipe.
    switch (static_cast<ostrel::Msg>(msg->type)) {
      case ostrel::Msg::LogLine: print_log_line(*msg); break;
      case ostrel::Msg::LinkProgress:
        std::printf("link: %s\n", ostrel::read_text_message(msg->payload).value_or("").c_str());
        break;
      case ostrel::Msg::LinkResult: {
        const auto result = ostrel::read_link_result(msg->payload);
        if (!result) {
          std::fprintf(stderr, "the engine's LinkResult was incomplete\n");
          return 1;
        }
        return keep_link(*result, store_path, account);
      }
      default: break;
    }
    std::fflush(stdout);
  }
  std::fprintf(stderr, "no LinkResult from the engine\n");
  return 1;
}

}  // namespace

// --psn anywhere among the arguments switches to link_through_psn, which parses the rest itself.
// Otherwise ADDRESS and PIN link on the local network.
int cmd_link(Args& args) {
  std::uint32_t target = 1000100;
  std::uint32_t console_pin = 0;
  // Sent as all zeros when --account is absent; keep_link then gets nullopt, so the kept id is not
  // overwritten.
  std::array<std::uint8_t, 8> account{};
  const std::string store_path = args.take_option("--store").value_or("");
  if (auto it = std::find(args.rest.begin(), args.rest.end(), "--psn"); it != args.rest.end()) {
    args.rest.erase(it);
    return link_through_psn(args, store_path);
  }
  bool ok = true;
  // Parse failures accumulate in ok, so usage is shown once, after all options have been taken.
  if (auto t = args.take_option("--target")) ok = ok && parse_u32(*t, &target);
  if (auto p = args.take_option("--console-pin")) ok = ok && parse_u32(*p, &console_pin);
  bool account_given = false;
  if (auto a = args.take_option("--account")) {
    ok = ok && platform::hex_decode_exact(*a, account);
    account_given = true;
  }
  // --ps4 wins over any --target, whatever their order.
  if (auto it = std::find(args.rest.begin(), args.rest.end(), "--ps4"); it != args.rest.end()) {
    target = 1000;
    args.rest.erase(it);
  }
  std::uint32_t pin = 0;
  // The PIN must be exactly eight characters that parse as a decimal number. "01234567" is
  // accepted and sent as 1234567, while "1234567" is refused.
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
  // Waits up to 20 seconds for a LinkResult.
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
  return keep_link(*result, store_path,
                   account_given ? std::optional<std::array<std::uint8_t, 8>>(account) : std::nullopt);
}

// Lists each kept console as its MAC, its name padded to 24 columns and its target. An empty store
// prints where it looked and still exits 0.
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
