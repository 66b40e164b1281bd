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
// Both modes also take [--media on|off] [--fault media-NAME=VALUE ...]
// [--frame-times FILE]. Then one line for every message it takes
// ("agent-sim: got play ...", "agent-sim: got answer of N bytes",
// "agent-sim: got stop", or "agent-sim: bad ..."). With media on (the
// default) the offer is a real WebRTC peer's (see agent_peer.h), whose
// data-channel messages, resends and connection states are printed too;
// standard input takes relay commands (relay_messages.h).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "agent_media.h"
#include "agent_script.h"
#include "direct_link.h"
#include "frame_times.h"
#include "media_faults.h"
#include "platform/thread.h"
#include "website_link.h"

namespace {

struct Options {
  std::string token;
  std::string script = "accepted";
  agent_sim::DirectOptions direct;
  agent_sim::WebsiteOptions website;
  bool media = true;
  std::string frame_times;
};

bool ParseOptions(int argc, char** argv, Options& o, sim::MediaSettings& faults) {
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
    else if (name == "--media" && (value == "on" || value == "off"))
      o.media = value == "on";
    else if (name == "--fault" && sim::set_media_option(faults, value))
      continue;
    else if (name == "--frame-times")
      o.frame_times = value;
    else
      return false;
  }
  const bool website = !o.website.base.empty();
  if (website && (o.website.apikey.empty() || o.website.inbox.empty() || o.website.ca_file.empty())) return false;
  return argc % 2 == 1 && !o.token.empty();
}

void Say(const std::string& line) {
  std::printf("agent-sim: %s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  sim::MediaSettings faults;
  agent_sim::ScriptSettings settings;
  if (!ParseOptions(argc, argv, options, faults) ||
      !agent_sim::ParseScript(options.script, settings.script, settings.reason)) {
    std::fprintf(stderr,
                 "usage: agent-sim --token T [--port N] [--cert-out FILE] [--script S]\n"
                 "       agent-sim --token TICKET --website https://HOST:PORT --apikey KEY --inbox TOPIC --ca FILE\n"
                 "                 [--script S]\n"
                 "  S: accepted|waking|error:R|ended:R|error-after-ended:R|foreign|silent\n"
                 "  both: [--media on|off] [--frame-times FILE] [--fault media-NAME=VALUE]...\n"
                 "  faults on the outgoing video RTP (first sends only; resends see the delay):\n%s",
                 sim::media_options_usage());
    return 2;
  }
  settings.credential = options.token;

  std::unique_ptr<sim::FrameTimes> frame_times;
  if (!options.frame_times.empty()) {
    std::string error;
    frame_times = sim::FrameTimes::open(options.frame_times, &error);
    if (!frame_times) {
      std::fprintf(stderr, "agent-sim: %s\n", error.c_str());
      return 1;
    }
  }
  std::unique_ptr<agent_sim::AgentMedia> media;
  if (options.media) {
    media = std::make_unique<agent_sim::AgentMedia>(faults, frame_times.get(), Say);
    settings.media.offer = [m = media.get()](const agent_sim::PlayRequest& play) { return m->Offer(play); };
    settings.media.answer = [m = media.get()](const std::string& sdp) { m->Answer(sdp); };
    settings.media.stop = [m = media.get()] { m->Stop(); };
    // Runs until standard input ends; the process ends by signal.
    std::thread([m = media.get()] {
      platform::set_thread_name("agent commands");
      for (std::string line; std::getline(std::cin, line);)
        if (!line.empty()) m->Command(line);
    }).detach();
  }
  if (!options.website.base.empty()) return agent_sim::RunThroughWebsite(options.website, settings);
  return agent_sim::RunDirect(options.direct, settings);
}
