// agent-sim: a scripted console agent for cloud play, in either signalling
// mode, playing the same script in both.
//
//   agent-sim --token T [--script S] [--port N] [--cert-out FILE]
//       direct mode: a secure WebSocket on the loopback address only, with a
//       certificate made at start; it prints
//       "agent-sim: listening on wss://127.0.0.1:<port>/" once ready.
//   agent-sim --token TICKET --website https://HOST:PORT --apikey KEY
//             --inbox TOPIC --ca FILE [--script S]
//       website mode: it joins realtime:TOPIC on the service's realtime
//       channel, trusting the authority in FILE, and prints
//       "agent-sim: joined realtime:TOPIC" once ready; a play must carry
//       TICKET.
//
// Then one line for every message it takes ("agent-sim: got play ...",
// "agent-sim: got answer of N bytes", "agent-sim: got stop", or
// "agent-sim: bad ...").
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent_script.h"
#include "direct_link.h"
#include "website_link.h"

namespace {

struct Options {
  std::string token;
  std::string script = "accepted";
  agent_sim::DirectOptions direct;
  agent_sim::WebsiteOptions website;
};

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--token")
      o.token = value;
    else if (name == "--port")
      o.direct.port = static_cast<unsigned short>(std::atoi(value.c_str()));
    else if (name == "--script")
      o.script = value;
    else if (name == "--cert-out")
      o.direct.cert_out = value;
    else if (name == "--website")
      o.website.base = value;
    else if (name == "--apikey")
      o.website.apikey = value;
    else if (name == "--inbox")
      o.website.inbox = value;
    else if (name == "--ca")
      o.website.ca_file = value;
    else
      return false;
  }
  const bool website = !o.website.base.empty();
  if (website && (o.website.apikey.empty() || o.website.inbox.empty() || o.website.ca_file.empty())) return false;
  return argc % 2 == 1 && !o.token.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  agent_sim::ScriptSettings settings;
  if (!ParseOptions(argc, argv, options) || !agent_sim::ParseScript(options.script, settings.script, settings.reason)) {
    std::fprintf(stderr,
                 "usage: agent-sim --token T [--port N] [--cert-out FILE] [--script S]\n"
                 "       agent-sim --token TICKET --website https://HOST:PORT --apikey KEY --inbox TOPIC --ca FILE\n"
                 "                 [--script S]\n"
                 "  S: accepted|waking|error:R|ended:R|error-after-ended:R|foreign|silent\n");
    return 2;
  }
  settings.credential = options.token;
  if (!options.website.base.empty()) return agent_sim::RunThroughWebsite(options.website, settings);
  return agent_sim::RunDirect(options.direct, settings);
}
