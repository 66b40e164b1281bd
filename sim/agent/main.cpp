// agent-sim: a scripted console agent for cloud play in direct mode. It
// listens for a secure WebSocket on the loopback address only, with a
// certificate made at start, and serves one launcher connection at a time.
//
//   agent-sim --token T [--port N] [--script S] [--cert-out FILE]
//
// It prints "agent-sim: listening on wss://127.0.0.1:<port>/" once ready,
// then one line for every message it takes ("agent-sim: got play ...",
// "agent-sim: got answer", "agent-sim: got stop", or "agent-sim: bad ...").
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "agent_script.h"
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
};

bool ParseOptions(int argc, char** argv, Options& o) {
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
           const std::string& token) {
  websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), tls);
  ws.next_layer().handshake(ssl::stream_base::server);
  ws.accept();
  ws.text(true);
  agent_sim::AgentScript agent(script, reason, token);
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
  agent_sim::Script script{};
  std::string reason;
  if (!ParseOptions(argc, argv, options) || !agent_sim::ParseScript(options.script, script, reason)) {
    std::fprintf(stderr,
                 "usage: agent-sim --token T [--port N] [--cert-out FILE]\n"
                 "         [--script accepted|waking|error:R|ended:R|error-after-ended:R|foreign|silent]\n");
    return 2;
  }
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
  Say("listening on wss://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/");
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket);
    try {
      Serve(std::move(socket), tls, script, reason, options.token);
      Say("connection closed");
    } catch (const std::exception& e) {
      Say(std::string("connection ended: ") + e.what());
    }
  }
}
