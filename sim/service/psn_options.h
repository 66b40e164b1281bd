// The PSN side's settings from the command line: its OAuth client, the
// signed-in user, the account's consoles, the push server's certificate
// chain and the scripted console's timing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace service_sim {

struct PsnConsole {
  std::string duid;  // 64 hexadecimal digits, upper case as PSN lists them
  std::string name;
  bool ps4 = false;
  bool remote_play = true;
};

struct PsnOptions {
  bool enabled = false;  // set by --psn-client
  std::string client_id, client_secret;
  std::string online_id = "sim-user";
  std::string account_id = "4611686018427387904";
  int expires_in = 3600;
  std::uint16_t port = 0;          // the web APIs and OAuth
  std::uint16_t push_port = 0;     // the push-notification WebSocket
  std::string host = "127.0.0.1";  // the host name put into the addresses the service hands out
  std::vector<PsnConsole> consoles;
  // "full" (server and intermediate sent), "aia:N" (N intermediates left
  // out, each found through the certificate below it) or "aia-ftp" (left
  // out, with only an ftp address).
  std::string push_chain = "full";
  int console_delay_ms = 50;
  std::string candidate = "127.0.0.1:9304";  // the console's address and port in its offers
  // A real console's line link (console-sim --psn-link): 0 keeps the
  // scripted console; otherwise a console connected there plays its part.
  std::uint16_t console_link_port = 0;
  // The STUN server list served at GET /stun/ipv4 (lines of host:port);
  // empty: the path answers 404.
  std::vector<std::string> stun_list;
};

// Takes one --psn-* option and its value; false with *error when it is not
// one of them or its value is wrong.
bool ParsePsnOption(const std::string& option, const std::string& value, PsnOptions& options, std::string* error);
void PrintPsnUsage();

}  // namespace service_sim
