// ostrel-ctl wake: asks the engine to wake a console and prints WakeResult.
#include <cstdio>
#include <cstring>
#include <string>

#include "ctl.h"
#include "links.h"
#include "ostrel/messages.h"
#include "ostrel/search_messages.h"

namespace ctl {

namespace {

// Accepts exactly six hex groups of up to two digits each. The trailing %c catches extra text:
// "aa:bb:cc:dd:ee:ff" converts 6 fields, while "aa:bb:cc:dd:ee:ffx" converts 7 and is rejected.
bool parse_mac(const std::string& text, std::uint8_t out[6]) {
  unsigned v[6];
  char tail;
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
    return false;
  for (int i = 0; i < 6; i++) out[i] = static_cast<std::uint8_t>(v[i]);
  return true;
}

}  // namespace

int cmd_wake(Args& args) {
  std::string address = args.take_option("--address").value_or("");
  std::string key = args.take_option("--key").value_or("");
  auto mac_text = args.take_option("--mac");
  const std::string store_path = args.take_option("--store").value_or("");
  bool ps5 = true;
  // --ps4 is removed wherever it appears. Any other leftover argument sends the command to usage
  // below.
  for (auto it = args.rest.begin(); it != args.rest.end();) {
    if (*it == "--ps4") {
      ps5 = false;
      it = args.rest.erase(it);
    } else {
      ++it;
    }
  }
  std::uint8_t mac[6] = {};
  // The linked store is used only when no key was given, no stray arguments remain and any --mac
  // parses. Every other case falls through to the usage check.
  if (key.empty() && args.rest.empty() && (!mac_text || parse_mac(*mac_text, mac))) {
    // No key given: a linked console (the one with this MAC, else the newest).
    Links links(store_path);
    std::string error;
    if (!open_links(links, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    const corvane::LinkedConsole* pick = nullptr;
    for (const auto& c : links.store().consoles)
      if (!mac_text || std::memcmp(c.mac.data(), mac, 6) == 0) pick = &c;
    if (!pick) {
      std::fprintf(stderr, "no linked console%s: link one first or give --key\n", mac_text ? " with that MAC" : "");
      return 1;
    }
    // The stored key is a fixed-size buffer. strnlen stops at its first zero byte or at its end,
    // so the key never reads past the buffer.
    key.assign(reinterpret_cast<const char*>(pick->regist_key.data()),
               strnlen(reinterpret_cast<const char*>(pick->regist_key.data()), pick->regist_key.size()));
    std::memcpy(mac, pick->mac.data(), 6);
    mac_text = format_mac(pick->mac);
    // A linked console decides the model by its target: 1000000 or more means PS5, whatever --ps4
    // said.
    ps5 = pick->target >= 1000000;
  }
  // Keys longer than 16 bytes are rejected before they are copied into request.regist_key. A MAC
  // taken from the store is parsed again here from its formatted text.
  if (key.empty() || key.size() > 16 || !args.rest.empty() || (mac_text && !parse_mac(*mac_text, mac))) {
    std::fprintf(
        stderr,
        "usage: ostrel-ctl wake [--key REGIST_KEY] [--address IPV4] [--mac aa:bb:cc:dd:ee:ff] [--ps4] [--store FILE]\n"
        "  without --key: the linked console with that MAC, else the one linked last\n");
    return 2;
  }

  EngineLink link(args.engine);
  if (!link.ready()) return 1;
  ostrel::WakeRequest request;  // wipes its key when it goes; the builder wipes its own copy
  request.address = address;
  std::memcpy(request.regist_key.data(), key.data(), key.size());
  request.ps5 = ps5;
  // A MAC is sent only when one was given or taken from a linked console. Otherwise the optional
  // stays empty.
  if (mac_text) std::memcpy(request.mac.emplace().data(), mac, sizeof(mac));
  corvane::OutgoingMessage wake = ostrel::build_wake(request);
  if (!link.host().Send(wake)) {
    std::fprintf(stderr, "could not talk to the engine\n");
    return 1;
  }
  auto reply = link.wait_for(ostrel::msg_type(ostrel::Msg::WakeResult), 10000);
  if (!reply) {
    std::fprintf(stderr, "no WakeResult from the engine\n");
    return 1;
  }
  const auto result = ostrel::read_wake_result(reply->payload);
  if (!result) {
    std::fprintf(stderr, "the WakeResult was incomplete\n");
    return 1;
  }
  std::printf("wake: %s%s%s; neighbour table: %s; %u direct, %u broadcast; %s\n", result->ok ? "ok" : "failed",
              result->code.empty() ? "" : " ", result->code.c_str(),
              result->neighbour.empty() ? "nothing" : result->neighbour.c_str(), result->sent_direct,
              result->sent_broadcast, result->summary.c_str());
  // Exits 0 only when the engine reports success.
  return result->ok ? 0 : 1;
}

}  // namespace ctl
