/*
 * Turns the --psn-* command-line options into PsnOptions and prints their usage. ParsePsnOption
 * handles one option and its value per call and writes straight into the caller's options.
 * Repeated --psn-console and --psn-stun-list options therefore accumulate, while the other options
 * overwrite earlier values. Each failure message is prefixed with the option name.
 */
#include "psn_options.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace service_sim {

namespace {

bool IsHex64(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    // Either letter case passes; callers that need one case convert the text afterwards.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool ValidChain(const std::string& shape) {
  // aia:N must be written in plain decimal between 1 and 8: "aia:3" passes, "aia:03" fails because
  // to_string gives back "aia:3", and "aia:9" is out of range.
  if (shape == "full" || shape == "aia-ftp") return true;
  if (shape.rfind("aia:", 0) != 0) return false;
  const int n = std::atoi(shape.c_str() + 4);
  return n >= 1 && n <= 8 && shape == "aia:" + std::to_string(n);
}

}  // namespace

bool ParsePsnOption(const std::string& option, const std::string& value, PsnOptions& o, std::string* error) {
  auto fail = [&](const std::string& why) {
    *error = option + ": " + why;
    return false;
  };
  if (option == "--psn-client") {
    const std::size_t colon = value.find(':');
    // Both parts must be non-empty. The split is at the first colon, so the secret may itself
    // contain colons. This is the only option that sets enabled.
    if (colon == std::string::npos || colon == 0 || colon + 1 == value.size()) return fail("takes ID:SECRET");
    o.client_id = value.substr(0, colon);
    o.client_secret = value.substr(colon + 1);
    o.enabled = true;
  } else if (option == "--psn-user") {
    const std::size_t comma = value.find(',');
    // The online id is everything before the first comma and must be non-empty; the rest,
    // including any further commas, must be all decimal digits.
    if (comma == std::string::npos || comma == 0) return fail("takes ONLINE_ID,ACCOUNT_ID");
    o.online_id = value.substr(0, comma);
    o.account_id = value.substr(comma + 1);
    if (o.account_id.empty() || o.account_id.find_first_not_of("0123456789") != std::string::npos)
      return fail("the account id is a decimal number");
  } else if (option == "--psn-console") {
    PsnConsole console;
    std::size_t pos = 0;
    std::vector<std::string> fields;
    // Splits on every comma and keeps empty fields: "AB..,Den,,off" gives four fields, and the
    // empty third one fails as an unknown flag.
    for (;;) {
      const std::size_t comma = value.find(',', pos);
      fields.push_back(value.substr(pos, comma - pos));
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    if (fields.size() < 2 || !IsHex64(fields[0]) || fields[1].empty())
      return fail("takes DUID,NAME[,ps4][,off] with DUID 64 hexadecimal digits");
    // Either case is accepted on input, and the duid is stored in upper case.
    console.duid = Upper(fields[0]);
    console.name = fields[1];
    // Flags may come in any order and may repeat.
    for (std::size_t i = 2; i < fields.size(); ++i) {
      if (fields[i] == "ps4") {
        console.ps4 = true;
      } else if (fields[i] == "off") {
        console.remote_play = false;
      } else {
        return fail("unknown flag " + fields[i]);
      }
    }
    o.consoles.push_back(console);
  } else if (option == "--psn-expires-in") {
    // atoi gives 0 for text that is not a number, which the check below refuses.
    o.expires_in = std::atoi(value.c_str());
    if (o.expires_in <= 0) return fail("takes seconds");
  } else if (option == "--psn-port") {
    o.port = static_cast<std::uint16_t>(std::atoi(value.c_str()));
  } else if (option == "--psn-push-port") {
    o.push_port = static_cast<std::uint16_t>(std::atoi(value.c_str()));
  } else if (option == "--psn-host") {
    o.host = value;
  } else if (option == "--psn-push-chain") {
    if (!ValidChain(value)) return fail("takes full, aia:N (1 to 8) or aia-ftp");
    o.push_chain = value;
  } else if (option == "--psn-console-delay-ms") {
    o.console_delay_ms = std::atoi(value.c_str());
  } else if (option == "--psn-candidate") {
    if (value.find(':') == std::string::npos) return fail("takes ADDRESS:PORT");
    o.candidate = value;
  } else if (option == "--psn-console-link") {
    // Checked as an int first, so a value above 65535 is refused rather than cut down to 16 bits.
    const int port = std::atoi(value.c_str());
    if (port <= 0 || port > 65535) return fail("takes a port");
    o.console_link_port = static_cast<std::uint16_t>(port);
  } else if (option == "--psn-stun-list") {
    if (value.find(':') == std::string::npos) return fail("takes HOST:PORT");
    o.stun_list.push_back(value);
  } else {
    *error = "unknown option " + option;
    return false;
  }
  return true;
}

void PrintPsnUsage() {
  std::printf(
      "PSN side (off unless --psn-client is given):\n"
      "  --psn-client ID:SECRET the OAuth client the token endpoint accepts (Basic authorization)\n"
      "  --psn-user ONLINE_ID,ACCOUNT_ID  the one PSN user (default sim-user,4611686018427387904)\n"
      "  --psn-console DUID,NAME[,ps4][,off]  a console of the account (repeatable); off: Remote Play off\n"
      "  --psn-expires-in S     lifetime of each PSN access token (default 3600)\n"
      "  --psn-port N           port of the web APIs and OAuth (default: any free port, printed)\n"
      "  --psn-push-port N      port of the push-notification WebSocket (default: any, printed)\n"
      "  --psn-host NAME        host name in the addresses it hands out (default 127.0.0.1)\n"
      "  --psn-push-chain SHAPE full, aia:N (N intermediates fetched by \"CA Issuers\" address) or aia-ftp\n"
      "  --psn-console-delay-ms MS  the scripted console's delay before it joins (default 50)\n"
      "  --psn-candidate ADDRESS:PORT  the console's candidate in its offers (default 127.0.0.1:9304)\n"
      "  --psn-console-link PORT  a simulated console connects here (TCP) and plays the console's part\n"
      "                         itself: its offers, accepts and probes instead of the scripted ones\n"
      "  --psn-stun-list HOST:PORT  a line of the STUN list at GET /stun/ipv4 (repeatable)\n"
      "control on stdin: psn-expire (PSN access tokens end now)\n");
}

}  // namespace service_sim
