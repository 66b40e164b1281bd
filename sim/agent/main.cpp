// agent-sim: a scripted console agent for cloud play in direct mode. It
// listens for a secure WebSocket on the loopback address only, with a
// certificate made at start, and serves one launcher connection at a time.
//
//   agent-sim --token T [--port N] [--script S] [--cert-out FILE]
//             [--media on|off] [--fault media-NAME=VALUE ...] [--frame-times FILE]
//
// It prints "agent-sim: listening on wss://127.0.0.1:<port>/" once ready,
// then one line for every message it takes ("agent-sim: got play ...",
// "agent-sim: got answer", "agent-sim: got stop", or "agent-sim: bad ...").
// With media on (the default) the offer is a real WebRTC peer's (see
// agent_peer.h), whose data-channel messages, resends and connection states
// are printed too; standard input takes relay commands (relay_messages.h).
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_media.h"
#include "agent_script.h"
#include "frame_times.h"
#include "media_faults.h"
#include "platform/thread.h"
#include "test_certificate.h"

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

struct Options {
  std::string token;
  unsigned short port = 0;
  std::string script = "accepted";
  std::string cert_out;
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
      o.port = static_cast<unsigned short>(std::atoi(value.c_str()));
    else if (name == "--script")
      o.script = value;
    else if (name == "--cert-out")
      o.cert_out = value;
    else if (name == "--media" && (value == "on" || value == "off"))
      o.media = value == "on";
    else if (name == "--fault" && sim::set_media_option(faults, value))
      continue;
    else if (name == "--frame-times")
      o.frame_times = value;
    else
      return false;
  }
  return argc % 2 == 1 && !o.token.empty();
}

void Say(const std::string& line) {
  std::printf("agent-sim: %s\n", line.c_str());
  std::fflush(stdout);
}

void Serve(tcp::socket socket, ssl::context& tls, agent_sim::Script script, const std::string& reason,
           const std::string& token, agent_sim::AgentMedia* media) {
  websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), tls);
  ws.next_layer().handshake(ssl::stream_base::server);
  ws.accept();
  ws.text(true);
  agent_sim::MediaHooks hooks;
  if (media) {
    hooks.offer = [media](const agent_sim::PlayRequest& play) { return media->Offer(play); };
    hooks.answer = [media](const std::string& sdp) { media->Answer(sdp); };
  }
  agent_sim::AgentScript agent(script, reason, token, std::move(hooks));
  while (!agent.stopped()) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    if (!ws.got_text()) {
      Say("bad message: binary");
      continue;
    }
    std::vector<std::string> log;
    const auto replies = agent.OnText(beast::buffers_to_string(buffer.data()), log);
    for (const auto& line : log) Say(line);
    for (const auto& reply : replies) ws.write(net::buffer(reply.dump()));
  }
  ws.close(websocket::close_code::normal);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  sim::MediaSettings faults;
  agent_sim::Script script{};
  std::string reason;
  if (!ParseOptions(argc, argv, options, faults) || !agent_sim::ParseScript(options.script, script, reason)) {
    std::fprintf(stderr,
                 "usage: agent-sim --token T [--port N] [--cert-out FILE]\n"
                 "         [--script accepted|waking|error:R|ended:R|error-after-ended:R|foreign|silent]\n"
                 "         [--media on|off] [--frame-times FILE] [--fault media-NAME=VALUE]...\n"
                 "  faults on the outgoing video RTP (first sends only; resends see the delay):\n%s",
                 sim::media_options_usage());
    return 2;
  }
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
  if (options.media) media = std::make_unique<agent_sim::AgentMedia>(faults, frame_times.get(), Say);
  const agent_sim::Identity identity = agent_sim::MakeLoopbackIdentity();
  if (identity.certificate_pem.empty()) {
    std::fprintf(stderr, "agent-sim: could not make the test certificate\n");
    return 1;
  }
  if (!options.cert_out.empty()) std::ofstream(options.cert_out, std::ios::binary) << identity.certificate_pem;
  ssl::context tls(ssl::context::tls_server);
  tls.use_certificate_chain(net::buffer(identity.certificate_pem));
  tls.use_private_key(net::buffer(identity.key_pem), ssl::context::pem);

  net::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::address_v4::loopback(), options.port));
  if (media) {
    // Runs until standard input ends; the process ends by signal.
    std::thread([m = media.get()] {
      platform::set_thread_name("agent commands");
      for (std::string line; std::getline(std::cin, line);)
        if (!line.empty()) m->Command(line);
    }).detach();
  }
  Say("listening on wss://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/");
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket);
    try {
      Serve(std::move(socket), tls, script, reason, options.token, media.get());
      Say("connection closed");
    } catch (const std::exception& e) {
      Say(std::string("connection ended: ") + e.what());
    }
    if (media) media->Stop();
  }
}
